// Distribution and package-manager detection: /etc/os-release first, then
// `lsb_release`; the package manager from a table of known ids when its
// command is on PATH, else from which package-manager command is.
#pragma once

#include <string>
#include <string_view>

#include "system/info.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time_limit.h"

namespace kelvora::system {

// The processor architecture the program was built for ("amd64" on x86-64).
std::string_view BuildArchitecture();

// `lsb_release` is a probe like TLP's: one that takes longer counts as failed.
inline constinit utils::TimeLimit LsbReleaseTimeLimit{"lsb-release", std::chrono::seconds(10)};

// `root` prefixes every fixed path read; only tests set it.
utils::Result<Info> DetectSystem(const utils::Context& ctx, const std::string& root = "");

}  // namespace kelvora::system

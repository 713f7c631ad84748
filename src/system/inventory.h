// The machine inventory: processor, memory, power sources, kernel, the
// distribution (detected afresh), the hardware identity and storage, and what
// the kernel offers for TLP's settings. Every gatherer but distribution
// detection drops its errors and leaves its part empty.
#pragma once

#include <string>

#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace kelvora::system {

// `root` prefixes every fixed path read; only tests set it.
utils::Result<types::SystemInfo> GatherSystemInfo(const utils::Context& ctx, const std::string& root = "");

}  // namespace kelvora::system

// kelvora --measure[=SECONDS]: the battery's draw over a window, with the TLP
// configuration in effect, recorded for kelvora --report when run as root;
// kelvora --report [--json]; and what a run that applied a configuration says
// about them at its end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/measurements.h"
#include "system/battery_draw.h"
#include "tlp/merged_config.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::app {

inline constexpr int DefaultMeasureSeconds = 60;
inline constexpr int MinMeasureSeconds = 10;
inline constexpr int MaxMeasureSeconds = 3600;

// Measures for `seconds`, prints the result, and records it when run as
// root. Returns the exit status: 0 when a result was given, 1 when the
// machine is not on its battery, no battery gives a draw, the measurement
// ran less than MinMeasureSeconds, or it could not be recorded. Ctrl-C (a
// cancel of `ctx`) ends it early. `root` prefixes every path; only tests set
// it.
int MeasureCommand(const utils::Context& ctx, const utils::Logger& logger, utils::Console& console, int seconds,
                   const std::string& root = "");

// The report of the measurements file as text or JSON.
utils::Result<std::string> ReportCommand(bool json, const std::string& root = "");

// The end of a run that applied a configuration: the mean draw measured
// with the configuration it replaced (`before`, TLP's merged configuration
// then), when there are measurements of it; and, when the machine is on its
// battery, how to see whether the new one helps. Empty when there is
// nothing to say.
std::string MeasureTieIn(const std::optional<tlp::MergedConfig>& before, const std::string& root = "");

}  // namespace kelvora::app

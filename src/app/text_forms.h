// The text forms that one unit of app/ writes and reads by itself: a plan's
// JSON (plan.cpp, through WritePlan and ReadPlan), a measurement's line of the
// measurements file (measurements.cpp) and the measurement's result line
// (measure.cpp). Nothing outside their units uses them; they are declared here
// for their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/measurements.h"
#include "app/plan.h"
#include "system/battery_draw.h"
#include "utils/error.h"

namespace kelvora::app {

// The plan's JSON text, ending in a line feed.
std::string FormatPlan(const Plan& plan);

// The plan in `text`; an error names the place: "settings.TLP_ENABLE: TLP_ENABLE
// must be 0 or 1, got: 2", "kelvora_plan: version 2 is not known".
utils::Result<Plan> ParsePlan(std::string_view text);

// The line of a measurement, without its line feed; and back.
std::string MeasurementLine(const Measurement& m);
std::optional<Measurement> ParseMeasurementLine(std::string_view line);

// The result line: "Battery draw over 60 s: 7.9 W on average (lowest 6.1 W,
// highest 12.4 W). At this rate the 38.2 Wh left last about 4 h 50 min.", the
// second sentence only when the energy left is known.
std::string DrawResultLine(const system::DrawMeasurement& m);

}  // namespace kelvora::app

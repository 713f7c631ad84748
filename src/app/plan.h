// A plan: one reviewed configuration, saved by an interactive run or a dry run
// (--save-plan) and applied later, on this machine or on others, without the
// questions and without an AI service (--plan). It is a JSON document:
//
//   {
//     "kelvora_plan": 1,
//     "answers": {"power_profile": "balanced", "use_case": "development",
//                 "battery_priority": "balanced", "performance_mode": "adaptive",
//                 "custom_settings": {}, "special_requirements": []},
//     "service": {"provider": "groq", "model": "llama-3.3-70b-versatile"},
//     "description": "...",
//     "settings": {"TLP_ENABLE": "1", ...},
//     "rationale": {"TLP_ENABLE": "...", ...},
//     "warnings": ["..."],
//     "keep_current_settings": true,
//     "made_on": {"tlp_release": "1.10.2", "power": {...}}
//   }
//
// The settings are those the user approved, before any machine's review left
// some out: each machine the plan is applied on fits them to its own TLP
// release and hardware. "made_on" is for information only and is never read
// back. A plan holds no key and nothing that identifies a machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::app {

// The only version of the format this program reads and writes.
inline constexpr int PlanVersion = 1;

struct Plan {
  types::UserPreferences Preferences;
  std::string Provider;  // the AI service and model the settings came from
  std::string Model;
  std::string Description;
  types::StringMap Settings;
  types::StringMap Rationale;
  std::vector<std::string> Warnings;
  // Whether the settings of the current TLP file that the plan does not set
  // are kept.
  bool KeepCurrentSettings = true;
  // The machine it was made on.
  std::string MadeOnTLPRelease;
  types::PowerFacts MadeOnPower;
};

// The plan of the file `path`: "invalid plan PATH: %w" when it cannot be read
// or is no valid plan.
utils::Result<Plan> ReadPlan(const std::string& path);

// Whether SavePlan could write `path`: its directory exists and may be
// written. The same error as SavePlan's.
utils::Status CheckPlanWritable(const std::string& path);

// Writes the plan to `path`, crash-safely and readable by its owner alone:
// "failed to save plan PATH: %w".
utils::Status SavePlan(const std::string& path, const Plan& plan);

// The configuration to review and apply, made from the plan for the machine
// `sysInfo`; it points at both, which must outlive it.
types::TLPConfiguration PlanConfiguration(const Plan& plan, const types::SystemInfo& sysInfo);

}  // namespace kelvora::app

/*
 * Writes a plan as JSON text, reads it back with checks, and keeps it in a file. SavePlan formats
 * the plan, takes secrets out of the text and replaces the file; ReadPlan loads a bounded amount
 * of text and hands it to ParsePlan, which stops at the first error. The small readers share one
 * convention: a member that is absent or null leaves the output as it was, and one of the wrong
 * type is an error that begins with its place. PlanConfiguration then turns a plan into what is
 * reviewed and applied on a given machine.
 */
#include "app/plan.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/text_forms.h"
#include "tlp/config_file.h"
#include "tlp/validation.h"
#include "utils/files.h"
#include "utils/secrets.h"

namespace kelvora::app {
namespace {

using Json = nlohmann::ordered_json;

// A plan is a few KiB; a file far larger is not one.
constexpr std::size_t maxPlanBytes = 1u << 20;
constexpr mode_t planFileMode = 0600;

Json stringList(const std::vector<std::string>& texts) {
  // Starts as an array because a default Json is null: an empty vector has to come out as [],
  // which readTextList accepts as a list.
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

Json powerFacts(const types::PowerFacts& power) {
  Json batteries = Json::array();
  for (const types::BatteryCareInfo& battery : power.Batteries) {
    // The double braces make an object with one member, as the library takes a list of pairs that
    // begin with a string for an object.
    Json b = {{"name", battery.Name}};
    if (battery.Thresholds) b["charge_thresholds"] = *battery.Thresholds;
    batteries.push_back(std::move(b));
  }
  Json facts = {{"cpu_driver", power.CPUDriver},
                {"cpu_driver_mode", power.CPUDriverMode},
                {"governors", stringList(power.Governors)},
                {"energy_perf_preferences", stringList(power.EnergyPerfPreferences)},
                {"platform_profiles", stringList(power.PlatformProfiles)},
                {"aspm_policies", stringList(power.ASPMPolicies)},
                {"batteries", std::move(batteries)}};
  // Like a battery's thresholds, an unknown value is left out of the document rather than written
  // as null.
  if (power.WiFi) facts["wifi"] = *power.WiFi;
  return facts;
}

// Reading: each step names its place ("settings.TLP_ENABLE") in its error.
std::unexpected<utils::Error> failAt(const std::string& place, const std::string& text) {
  return utils::Fail(place + ": " + text);
}

// The member `name` of `object`, or nothing when it is absent or null.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// `place` is the path in front of `name`, its dot included, and empty at the top level. With place
// "service." and name "model", a number instead of a text gives "service.model: not a string".
utils::Status readText(const Json& object, const char* name, const std::string& place, std::string& out) {
  const Json* value = member(object, name);
  if (value == nullptr) return {};
  if (!value->is_string()) return failAt(place + name, "not a string");
  out = value->get<std::string>();
  return {};
}

// Null counts as absent for the map itself but not for its entries: {"settings": {"A": null}}
// fails with "settings.A: not a string". Entries are added to `out`, whose earlier content stays.
utils::Status readTextMap(const Json& object, const char* name, const std::string& place, types::StringMap& out) {
  const Json* value = member(object, name);
  if (value == nullptr) return {};
  if (!value->is_object()) return failAt(place + name, "not an object");
  for (const auto& [key, text] : value->items()) {
    if (!text.is_string()) return failAt(place + name + "." + tlp::OneLine(key), "not a string");
    out[key] = text.get<std::string>();
  }
  return {};
}

// Positions in errors count from 0: ["a", 5] as warnings fails with "warnings[1]: not a string".
// The entries before the wrong one are in `out` by then, so a caller drops `out` on an error, as
// ParsePlan does with its whole plan.
utils::Status readTextList(const Json& object, const char* name, const std::string& place,
                           std::vector<std::string>& out) {
  const Json* value = member(object, name);
  if (value == nullptr) return {};
  if (!value->is_array()) return failAt(place + name, "not an array");
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (!(*value)[i].is_string()) return failAt(place + name + "[" + std::to_string(i) + "]", "not a string");
    out.push_back((*value)[i].get<std::string>());
  }
  return {};
}

// The JSON reader's own text without its bracketed exception name.
std::string readerText(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...": the 2
  // skips the bracket and the space. A text without that beginning is returned whole.
  if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

utils::Status readVersion(const Json& root) {
  const Json* version = member(root, "kelvora_plan");
  if (version == nullptr) return failAt("kelvora_plan", "missing: this is not a plan of Kelvora");
  // 1.0 is refused here too, since the library reads it as a floating-point number.
  if (!version->is_number_integer()) return failAt("kelvora_plan", "not a version number");
  if (version->get<long long>() != PlanVersion) {
    return failAt("kelvora_plan", "version " + version->dump() + " is not known (this Kelvora reads version " +
                                      std::to_string(PlanVersion) + ")");
  }
  return {};
}

// The whole object may be missing, and so may its members: what is not given keeps the value
// UserPreferences starts with.
utils::Status readAnswers(const Json& root, types::UserPreferences& out) {
  const Json* answers = member(root, "answers");
  if (answers == nullptr) return {};
  if (!answers->is_object()) return failAt("answers", "not an object");
  const std::string place = "answers.";
  if (auto ok = readText(*answers, "power_profile", place, out.PowerProfile); !ok) return ok;
  if (auto ok = readText(*answers, "use_case", place, out.UseCase); !ok) return ok;
  if (auto ok = readText(*answers, "battery_priority", place, out.BatteryPriority); !ok) return ok;
  if (auto ok = readText(*answers, "performance_mode", place, out.PerformanceMode); !ok) return ok;
  if (auto ok = readTextMap(*answers, "custom_settings", place, out.CustomSettings); !ok) return ok;
  return readTextList(*answers, "special_requirements", place, out.SpecialRequirements);
}

utils::Status readSettings(const Json& root, Plan& plan) {
  // Asked here because readTextMap reports success for an absent member, while a plan without
  // settings has nothing to apply. An empty object gets past this and is refused after the
  // reading.
  if (member(root, "settings") == nullptr) return failAt("settings", "missing");
  if (auto ok = readTextMap(root, "settings", "", plan.Settings); !ok) return ok;
  if (plan.Settings.empty()) return failAt("settings", "no settings");
  // What a run would refuse to write, a plan may not hold either.
  for (const auto& [key, value] : plan.Settings) {
    if (auto valid = tlp::ValidateSetting(key, value); !valid) {
      return failAt("settings." + tlp::OneLine(key), valid.error().Text());
    }
  }
  return {};
}

}  // namespace

// The counterpart of ParsePlan: a member renamed or added here needs the same change there, and
// one that changes the meaning of existing plans needs a new PlanVersion.
std::string FormatPlan(const Plan& plan) {
  const types::UserPreferences& answers = plan.Preferences;
  // ordered_json keeps the members in the order they are listed here, so the version stands first
  // in the file; the library's plain json type would sort them by name.
  Json doc = {
      {"kelvora_plan", PlanVersion},
      {"answers",
       {{"power_profile", answers.PowerProfile},
        {"use_case", answers.UseCase},
        {"battery_priority", answers.BatteryPriority},
        {"performance_mode", answers.PerformanceMode},
        {"custom_settings", Json(answers.CustomSettings)},
        {"special_requirements", stringList(answers.SpecialRequirements)}}},
      {"service", {{"provider", plan.Provider}, {"model", plan.Model}}},
      {"description", plan.Description},
      {"settings", Json(plan.Settings)},
      {"rationale", Json(plan.Rationale)},
      {"warnings", stringList(plan.Warnings)},
      {"keep_current_settings", plan.KeepCurrentSettings},
      {"made_on", {{"tlp_release", plan.MadeOnTLPRelease}, {"power", powerFacts(plan.MadeOnPower)}}},
  };
  // Texts that are not UTF-8 (a model's reply is mended, a file's may not
  // be) are written with U+FFFD rather than failing the save.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Members it does not know are ignored. Everything is read into a local plan, so a caller gets
// either a complete plan or an error.
utils::Result<Plan> ParsePlan(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail("not JSON: " + readerText(e));
  }
  // A text such as 5 or [] is valid JSON. Without this check the search for a member would find
  // nothing in it, and the error would speak of a missing version.
  if (!root.is_object()) return utils::Fail("not a JSON object");
  // Before all other members, so that a plan of another version is refused for its version and not
  // for a member whose form has changed.
  if (auto ok = readVersion(root); !ok) return std::unexpected(ok.error());

  Plan plan;
  if (auto ok = readSettings(root, plan); !ok) return std::unexpected(ok.error());
  if (auto ok = readAnswers(root, plan.Preferences); !ok) return std::unexpected(ok.error());
  // Without a service both names stay empty, and PlanConfiguration then calls the source just "a
  // plan".
  if (const Json* service = member(root, "service")) {
    if (!service->is_object()) return failAt("service", "not an object");
    if (auto ok = readText(*service, "provider", "service.", plan.Provider); !ok) return std::unexpected(ok.error());
    if (auto ok = readText(*service, "model", "service.", plan.Model); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = readText(root, "description", "", plan.Description); !ok) return std::unexpected(ok.error());
  if (auto ok = readTextMap(root, "rationale", "", plan.Rationale); !ok) return std::unexpected(ok.error());
  if (auto ok = readTextList(root, "warnings", "", plan.Warnings); !ok) return std::unexpected(ok.error());
  // Absent or null means true, the default in Plan. The text "false" is an error and is not
  // converted.
  if (const Json* keep = member(root, "keep_current_settings")) {
    if (!keep->is_boolean()) return failAt("keep_current_settings", "not true or false");
    plan.KeepCurrentSettings = keep->get<bool>();
  }
  // The one part read leniently: a wrong type is passed over without an error, as nothing in the
  // plan's settings depends on it. Only the release is taken; MadeOnPower stays empty in a plan
  // that was read.
  if (const Json* madeOn = member(root, "made_on"); madeOn != nullptr && madeOn->is_object()) {
    (void)readText(*madeOn, "tlp_release", "made_on.", plan.MadeOnTLPRelease);
  }
  return plan;
}

// Both ways to fail, reading the file and parsing it, get the same context: a file without
// settings ends as "invalid plan PATH: settings: missing".
utils::Result<Plan> ReadPlan(const std::string& path) {
  const std::string context = "invalid plan " + tlp::OneLine(path);
  auto text = utils::ReadFileContent(path, maxPlanBytes);
  if (!text) return utils::Wrap(context, text.error());
  auto plan = ParsePlan(*text);
  if (!plan) return utils::Wrap(context, plan.error());
  return plan;
}

// Looks at the directory and not at `path` itself, so a plan that does not exist yet passes. It
// changes nothing in the file, and SavePlan can still fail later if the directory changes in
// between.
utils::Status CheckPlanWritable(const std::string& path) {
  const std::string context = "failed to save plan " + tlp::OneLine(path);
  const std::string dir = utils::DirName(path);
  auto info = utils::StatFile(dir);
  if (!info) return utils::Wrap(context, info.error());
  // StatFile answers on two levels: an error when the question itself failed, and an empty value
  // when nothing is there. Both are ruled out before Mode is read.
  if (!*info) return utils::Wrap(context, utils::Error("open " + dir + ": no such file or directory"));
  if (!S_ISDIR((*info)->Mode)) return utils::Wrap(context, utils::Error("open " + dir + ": not a directory"));
  if (auto writable = utils::CheckDirWritable(dir); !writable) return utils::Wrap(context, writable.error());
  return {};
}

utils::Status SavePlan(const std::string& path, const Plan& plan) {
  // A model may have echoed the key into a text: the plan never holds it.
  if (auto saved = utils::ReplaceFile(path, utils::WithoutSecrets(FormatPlan(plan)), planFileMode); !saved) {
    return utils::Wrap("failed to save plan " + tlp::OneLine(path), saved.error());
  }
  return {};
}

// The settings and texts are copied, the machine and the answers only pointed at.
// KeepCurrentSettings is not carried over: code that applies the configuration has to take it from
// the plan.
types::TLPConfiguration PlanConfiguration(const Plan& plan, const types::SystemInfo& sysInfo) {
  types::TLPConfiguration configuration;
  configuration.Settings = plan.Settings;
  configuration.Description = plan.Description;
  configuration.Rationale = plan.Rationale;
  configuration.Warnings = plan.Warnings;
  configuration.Source = plan.Provider.empty() ? std::string("a plan")
                                               : "a plan made with " + plan.Provider + ", model " + plan.Model;
  // The time the plan is used, not the time it was saved, which the plan does not record.
  configuration.Generated = std::chrono::system_clock::now();
  configuration.SystemInfo = &sysInfo;
  configuration.Preferences = &plan.Preferences;
  return configuration;
}

}  // namespace kelvora::app

// The try-out's answer: settings that follow what the configuration prompt
// says (the kind of machine, the five answers, the custom values, what the
// kernel offers), so that a user who answers differently sees different
// settings. It reads the prompt's lines the way a model would, by their
// headings; a line it does not find leaves its part out.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tryout/tryout_answer.h"

namespace kelvora::tryout {
namespace {

using nlohmann::ordered_json;

// The rest of the prompt's line that begins with `heading`; nothing when
// there is no such line.
std::optional<std::string> line(std::string_view prompt, std::string_view heading) {
  for (std::size_t start = 0; start < prompt.size();) {
    std::size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    std::string_view text = prompt.substr(start, end - start);
    if (text.starts_with(heading)) return std::string(text.substr(heading.size()));
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return parts;
}

// "Profile: balanced, Use: office, Mode: adaptive": the value after `name`.
std::string field(const std::optional<std::string>& text, std::string_view name) {
  if (!text) return {};
  for (const std::string& part : split(*text, ", ")) {
    if (part.starts_with(name)) return part.substr(name.size());
  }
  return {};
}

// A list of what the kernel offers; nothing when the prompt says it is
// unknown (or does not say).
std::optional<std::vector<std::string>> offered(std::string_view prompt, std::string_view heading) {
  auto text = line(prompt, heading);
  if (!text || *text == "unknown" || text->empty()) return std::nullopt;
  return split(*text, " ");
}

struct Battery {
  std::string tlpName;
  std::string thresholds;  // "start and stop", "stop only", "stop only, values 0 1", ...
};

// "BAT0 (charge thresholds: start and stop), CMB0 as BAT0 (...), other battery
// (no TLP settings)".
std::vector<Battery> batteries(std::string_view prompt) {
  std::vector<Battery> found;
  auto text = line(prompt, "Batteries: ");
  if (!text) return found;
  std::string_view rest = *text;
  constexpr std::string_view open = " (charge thresholds: ";
  while (true) {
    std::size_t at = rest.find(open);
    if (at == std::string_view::npos) break;
    std::string_view name = rest.substr(0, at);
    if (std::size_t other = name.rfind("), "); other != std::string_view::npos) name.remove_prefix(other + 3);
    if (std::size_t as = name.find(" as "); as != std::string_view::npos) name.remove_prefix(as + 4);
    rest.remove_prefix(at + open.size());
    std::size_t close = rest.find(')');
    found.push_back({std::string(name), std::string(rest.substr(0, close))});
    if (close == std::string_view::npos) break;
    rest.remove_prefix(close + 1);
  }
  return found;
}

// How far a setting leans to speed: 0 saves the most power, 3 is full speed.
int level(int value) { return std::clamp(value, 0, 3); }

// The first of `wanted` the machine offers; nothing when none is, or when
// what it offers is unknown.
std::optional<std::string> pick(const std::optional<std::vector<std::string>>& offers,
                                std::initializer_list<std::string_view> wanted) {
  if (!offers) return std::nullopt;
  for (std::string_view w : wanted) {
    if (std::find(offers->begin(), offers->end(), w) != offers->end()) return std::string(w);
  }
  return std::nullopt;
}

std::optional<std::string> governor(const std::optional<std::vector<std::string>>& offers, int lean) {
  if (lean == 3) return pick(offers, {"performance"});
  if (lean == 0) return pick(offers, {"powersave", "conservative"});
  // intel_pstate and amd-pstate offer powersave as their dynamic governor.
  return pick(offers, {"schedutil", "ondemand", "powersave"});
}

std::optional<std::string> energyPolicy(const std::optional<std::vector<std::string>>& offers, int lean) {
  static constexpr std::string_view byLevel[] = {"power", "balance_power", "balance_performance", "performance"};
  return pick(offers, {byLevel[lean]});
}

std::optional<std::string> platformProfile(const std::optional<std::vector<std::string>>& offers, int lean) {
  if (lean == 3) return pick(offers, {"performance", "balanced"});
  if (lean == 0) return pick(offers, {"low-power", "quiet", "balanced"});
  return pick(offers, {"balanced"});
}

std::string_view leanWords(int lean) {
  static constexpr std::string_view words[] = {"saves the most power", "scales with the load, leaning to saving",
                                               "scales with the load, leaning to speed", "runs at full speed"};
  return words[lean];
}

std::string useWords(const std::string& use) {
  if (use == "general") return "general use";
  if (use == "development") return "development";
  if (use == "gaming") return "gaming";
  if (use == "server") return "server workloads";
  if (use == "multimedia") return "multimedia work";
  if (use == "office") return "office work";
  return use.empty() ? "unknown work" : use;
}

std::string profileWords(const std::string& profile) { return profile == "power_saving" ? "power saving" : profile; }

}  // namespace

std::string TryOutConfigurationText(std::string_view prompt) {
  auto system = line(prompt, "System: ");
  const std::string kind = system && system->starts_with("Laptop")    ? "laptop"
                           : system && system->starts_with("Desktop") ? "desktop"
                                                                      : "machine";
  auto answers = line(prompt, "Profile: ");
  const std::string profile = answers ? split(*answers, ", ")[0] : "";
  const std::string use = field(answers, "Use: ");
  const std::string mode = field(answers, "Mode: ");
  const std::string priority = line(prompt, "Battery priority: ").value_or("");
  const std::string requirements = line(prompt, "Special requirements: ").value_or("");

  // The profile sets the lean on AC power (performance 3, balanced 2, power
  // saving 1), the performance mode moves it a step, a demanding use leans AC
  // power towards speed, and battery power leans a step further towards
  // saving (two for the runtime priority).
  int base = profile == "performance" ? 3 : profile == "power_saving" ? 1 : 2;
  base += mode == "maximum" ? 1 : mode == "efficient" ? -1 : 0;
  const bool demanding = use == "gaming" || use == "server" || use == "multimedia";
  const int onAC = level(base + (demanding ? 1 : 0));
  const int onBat = level(base - 1 - (priority == "runtime" ? 1 : 0));

  ordered_json settings = ordered_json::object();
  ordered_json rationale = ordered_json::object();
  std::vector<std::string> warnings;
  const std::string because = "profile " + profileWords(profile) + ", mode " + mode + ", " + useWords(use);

  const auto governors = offered(prompt, "CPU governors offered: ");
  const auto policies = offered(prompt, "Energy-performance preferences offered: ");
  const auto profiles = offered(prompt, "Platform profiles offered: ");
  const auto aspm = offered(prompt, "PCIe ASPM policies offered: ");
  for (auto [suffix, lean, power] : {std::tuple{"_ON_AC", onAC, "on AC"}, std::tuple{"_ON_BAT", onBat, "on battery"}}) {
    if (auto g = governor(governors, lean)) {
      settings[std::string("CPU_SCALING_GOVERNOR") + suffix] = *g;
      rationale[std::string("CPU_SCALING_GOVERNOR") + suffix] =
          "The processor " + std::string(leanWords(lean)) + " " + power + " (" + because + ")";
    }
    if (auto p = energyPolicy(policies, lean)) settings[std::string("CPU_ENERGY_PERF_POLICY") + suffix] = *p;
    if (auto p = platformProfile(profiles, lean)) settings[std::string("PLATFORM_PROFILE") + suffix] = *p;
  }
  if (!governors) warnings.push_back("The CPU governors this machine offers are not known, so none is set");
  if (auto p = onBat == 0 ? pick(aspm, {"powersave"}) : pick(aspm, {"default"})) settings["PCIE_ASPM_ON_BAT"] = *p;

  if (line(prompt, "Wi-Fi: ").value_or("") != "none") {
    const bool fullWiFi = requirements.find("Maximum WiFi performance") != std::string::npos;
    settings["WIFI_PWR_ON_AC"] = "off";
    settings["WIFI_PWR_ON_BAT"] = fullWiFi ? "off" : "on";
    rationale["WIFI_PWR_ON_BAT"] =
        fullWiFi ? "Wi-Fi stays at full power, as asked" : "Wi-Fi saves power on battery";
  }
  // Game controllers and mice that sleep miss input.
  settings["USB_AUTOSUSPEND"] = use == "gaming" ? "0" : "1";

  if (priority == "longevity") {
    for (const Battery& b : batteries(prompt)) {
      std::string stop = "80";
      if (b.thresholds.starts_with("stop only, values ")) {
        auto values = split(b.thresholds.substr(18), " ");
        auto has = [&](std::string_view v) { return std::find(values.begin(), values.end(), v) != values.end(); };
        if (!has("80")) {
          if (!has("1")) continue;
          stop = "1";  // a conservation mode: on
        }
      } else if (b.thresholds != "start and stop" && b.thresholds != "stop only") {
        continue;
      }
      if (b.thresholds == "start and stop") settings["START_CHARGE_THRESH_" + b.tlpName] = "75";
      settings["STOP_CHARGE_THRESH_" + b.tlpName] = stop;
      rationale["STOP_CHARGE_THRESH_" + b.tlpName] = "Battery priority longevity: " + b.tlpName +
                                                      (stop == "1" ? " stays short of full charge"
                                                                   : " stops charging at 80 percent");
    }
  }

  // "Custom values (keep them): CPU_SCALING_GOVERNOR_ON_AC=performance, ..."
  if (auto custom = line(prompt, "Custom values (keep them): ")) {
    for (const std::string& pair : split(*custom, ", ")) {
      std::size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      settings[pair.substr(0, eq)] = pair.substr(eq + 1);
      rationale[pair.substr(0, eq)] = "Your own value";
    }
  }
  warnings.push_back("This answer comes from the try-out's stand-in service, made from your answers; a real AI "
                     "service words its own");

  ordered_json answer = {
      {"description", "Settings for a " + kind + " used for " + useWords(use) + ", profile " + profileWords(profile) +
                          ", battery priority " + priority + ", performance mode " + mode},
      {"settings", settings},
      {"rationale", rationale},
      {"warnings", warnings}};
  return "Here is a TLP configuration for your " + kind + ":\n\n```json\n" + answer.dump(2) + "\n```\n";
}

}  // namespace kelvora::tryout

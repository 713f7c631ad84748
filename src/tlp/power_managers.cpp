// Other power managers beside TLP, found through their systemd units.
#include <array>
#include <string_view>

#include "tlp/commands.h"
#include "tlp/manager.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

struct KnownService {
  std::string_view name;
  std::string_view unit;
};

// The units each tool's packages install. TuneD's power-profiles stand-in and
// system76-power's D-Bus name unit (with its short alias) count as the tool.
constexpr std::array<KnownService, 7> knownServices = {{
    {"power-profiles-daemon", "power-profiles-daemon.service"},
    {"tuned", "tuned.service"},
    {"tuned", "tuned-ppd.service"},
    {"auto-cpufreq", "auto-cpufreq.service"},
    {"laptop-mode-tools", "laptop-mode.service"},
    {"system76-power", "com.system76.PowerDaemon.service"},
    {"system76-power", "system76-power.service"},
}};

}  // namespace

std::vector<PowerManagerService> Manager::ActivePowerManagers(const utils::Context& /*ctx*/) const {
  if (!utils::CommandExists("systemctl")) return {};
  // One call for every unit: it prints one state per unit, in order, and
  // exits with 0 only when at least one of them is active (or reloading);
  // one still activating is at work as well.
  std::vector<std::string> words = {"systemctl", "is-active"};
  for (const KnownService& service : knownServices) words.emplace_back(service.unit);
  utils::CommandResult result = RunWords(words, ProbeTimeLimit);
  // Status 3, "not running", with a state for every unit: none is active,
  // though one may be on its way up. Any other failure tells nothing.
  const bool notRunning = !result.Output && result.Output.error().Text() == "exit status 3";
  if (!result.Output && !notRunning) return {};
  std::vector<std::string_view> states = utils::Fields(result.Output ? *result.Output : result.FailedOutput);
  if (notRunning && states.size() != knownServices.size()) return {};
  std::vector<PowerManagerService> active;
  for (std::size_t i = 0; i < knownServices.size() && i < states.size(); ++i) {
    if (states[i] != "active" && states[i] != "reloading" && states[i] != "activating") continue;
    const KnownService& service = knownServices[i];
    // A tool whose second unit is active too is named once.
    if (!active.empty() && active.back().Name == service.name) continue;
    active.push_back({std::string(service.name), std::string(service.unit)});
  }
  return active;
}

}  // namespace kelvora::tlp

// The manager's view of the machine (GetStatus, readConfig) and TLP
// installation (Install). Applying a configuration lives in apply.cpp.
#include "tlp/manager.h"

#include <array>
#include <string_view>
#include <vector>

#include "tlp/paths.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

struct PackageCommands {
  std::string_view packageManager;
  std::vector<std::string> updateCmd;  // empty: no update step
  std::vector<std::string> installCmd;
};

// Only apk leaves out tlp-rdw.
const std::vector<PackageCommands>& commandTable() {
  static const std::vector<PackageCommands> table = {
      {"apt", {"apt", "update"}, {"apt", "install", "-y", "tlp", "tlp-rdw"}},
      {"dnf", {}, {"dnf", "install", "-y", "tlp", "tlp-rdw"}},
      {"yum", {}, {"yum", "install", "-y", "tlp", "tlp-rdw"}},
      {"zypper", {}, {"zypper", "install", "-y", "tlp", "tlp-rdw"}},
      {"pacman", {"pacman", "-Sy"}, {"pacman", "-S", "--noconfirm", "tlp", "tlp-rdw"}},
      {"apk", {}, {"apk", "add", "tlp"}},
  };
  return table;
}

const PackageCommands* findCommands(std::string_view packageManager) {
  for (const PackageCommands& row : commandTable()) {
    if (row.packageManager == packageManager) return &row;
  }
  return nullptr;
}

utils::Result<std::string> run(const std::vector<std::string>& words) {
  return utils::RunCommand(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
}

}  // namespace

Manager::Manager(const utils::Logger& logger, std::string root)
    : logger_(logger.WithComponent("tlp")), root_(std::move(root)) {}

Manager NewManager(const utils::Logger& logger, std::string root) { return Manager(logger, std::move(root)); }

utils::Result<types::TLPStatus> Manager::GetStatus(const utils::Context& /*ctx*/) const {
  types::TLPStatus status;
  if (utils::CommandExists("tlp")) {
    status.Installed = true;
    if (auto out = utils::RunCommand("tlp", {"--version"})) {
      std::vector<std::string_view> words = utils::Fields(*out);
      if (words.size() >= 2) status.Version = std::string(words[1]);
    }
    if (auto out = utils::RunCommand("systemctl", {"is-active", "tlp"})) {
      status.Active = utils::TrimSpace(*out) == "active";
    }
  }
  for (std::string_view configPath : ConfigPaths) {
    std::string path = root_ + std::string(configPath);
    if (!utils::FileExists(path)) continue;
    status.ConfigPath = path;
    status.ConfigExists = true;
    // A file whose status cannot be read has no known modification time.
    if (auto info = utils::StatFile(path); info && *info) status.LastModified = (*info)->Modified;
    if (auto settings = readConfig(path)) status.CurrentConfig = std::move(*settings);
    break;
  }
  return status;
}

utils::Result<types::StringMap> Manager::readConfig(const std::string& configPath) const {
  auto lines = utils::ReadFileLines(configPath);
  if (!lines) return std::unexpected(lines.error());
  types::StringMap settings;
  for (const std::string& raw : *lines) {
    std::string_view line = utils::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    utils::KeyValue kv = utils::ParseKeyValue(line);
    if (!kv.Ok) continue;
    settings[kv.Key] = kv.Value;  // a later line with the same key wins
  }
  return settings;
}

utils::Status Manager::Install(const utils::Context& /*ctx*/, const system::Info& sysInfo) const {
  logger_.Info("Installing TLP", {{"distro", sysInfo.Distribution}, {"package_manager", sysInfo.PackageManager}});
  if (utils::CommandExists("tlp")) return utils::Fail("TLP is already installed");
  if (!utils::IsRoot()) return utils::Fail("root privileges required for TLP installation");
  const PackageCommands* commands = findCommands(sysInfo.PackageManager);
  if (commands == nullptr) return utils::Fail("unsupported package manager: " + sysInfo.PackageManager);

  if (!commands->updateCmd.empty()) {
    logger_.Info("Updating package lists");
    if (auto updated = run(commands->updateCmd); !updated) {
      logger_.Warn("Failed to update package lists", {{"error", updated.error()}});
    }
  }

  std::string installLine = utils::Join(commands->installCmd, " ");
  logger_.Info("Installing TLP packages", {{"command", installLine}});
  if (auto installed = run(commands->installCmd); !installed) {
    return utils::Wrap("failed to install TLP", installed.error());
  }

  logger_.Info("Enabling TLP service");
  if (auto enabled = utils::RunCommand("systemctl", {"enable", "tlp"}); !enabled) {
    logger_.Warn("Failed to enable TLP service", {{"error", enabled.error()}});
  }
  if (auto started = utils::RunCommand("systemctl", {"start", "tlp"}); !started) {
    logger_.Warn("Failed to start TLP service", {{"error", started.error()}});
  }
  // power-profiles-daemon competes with TLP for the same knobs. The unit may
  // be missing or already masked, so a failure here is expected and quiet.
  if (utils::CommandExists("systemctl")) {
    if (auto masked = utils::RunCommand("systemctl", {"mask", "power-profiles-daemon"}); !masked) {
      logger_.Debug("power-profiles-daemon not found or already masked");
    }
  }

  logger_.Info("TLP installation completed successfully");
  return {};
}

}  // namespace kelvora::tlp

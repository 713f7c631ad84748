// The manager's view of the machine (ProbeTLP, GetStatus) and TLP
// installation (Install). Applying a configuration lives in apply.cpp.
#include "tlp/manager.h"

#include <array>
#include <string_view>
#include <vector>

#include "tlp/commands.h"
#include "tlp/config_paths.h"
#include "tlp/merged_config.h"
#include "tlp/release.h"
#include "tlp/validation.h"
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
      // Arch supports no partial upgrade (-Sy, then -S): the install resolves
      // against the package lists the system has, and --needed leaves an
      // installed package alone.
      {"pacman", {}, {"pacman", "-S", "--needed", "--noconfirm", "tlp", "tlp-rdw"}},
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

const std::vector<std::string> enableCmd = {"systemctl", "enable", "tlp"};
const std::vector<std::string> startCmd = {"systemctl", "start", "tlp"};
const std::vector<std::string> maskCmd = {"systemctl", "mask", "power-profiles-daemon"};

// Runs an installation step: no time limit, the program's own message in the
// error.
utils::Status runStep(const std::vector<std::string>& words) {
  utils::CommandResult result = RunWords(words, NoTimeLimit, "Running " + utils::Join(words, " ") + "...");
  if (!result.Output) return std::unexpected(FailureWithMessage(result));
  return {};
}

// The settings of one file as the release's reader takes its lines: a later
// line replaces an earlier value, and NAME+=value appends to it after a
// blank.
types::StringMap settingsAsRead(std::string_view content, std::optional<Release> release) {
  types::StringMap settings;
  utils::ForEachLine(content, [&](std::string_view raw) {
    auto line = ParseConfigLine(raw, release);
    if (!line) return;
    auto [it, added] = settings.try_emplace(line->Name, line->Value);
    if (!added) it->second = line->Append ? it->second + " " + line->Value : line->Value;
  });
  return settings;
}

}  // namespace

Manager::Manager(const utils::Logger& logger, std::string root)
    : logger_(logger.WithComponent("tlp")), root_(std::move(root)) {}

Manager NewManager(const utils::Logger& logger, std::string root) { return Manager(logger, std::move(root)); }

types::TLPStatus Manager::ProbeTLP() const {
  types::TLPStatus status;
  if (utils::CommandExists("tlp")) {
    status.Installed = true;
    // A probe that fails or runs out of time leaves its field empty.
    status.Version = InstalledVersion();
    if (auto active = RunWords({"systemctl", "is-active", "tlp"}, ProbeTimeLimit); active.Output) {
      status.Active = utils::TrimSpace(*active.Output) == "active";
    }
  }
  return status;
}

utils::Result<types::TLPStatus> Manager::GetStatus(const utils::Context& /*ctx*/) const {
  types::TLPStatus status = ProbeTLP();
  const auto release = ParseRelease(status.Version);
  DescribeConfigFile(status, root_, ReadTLPConfigFiles(root_, release));
  return status;
}

void DescribeConfigFile(types::TLPStatus& status, const std::string& root, const utils::Result<TLPConfigFiles>& files) {
  for (std::string_view configPath : ConfigPaths) {
    const std::string path = root + std::string(configPath);
    if (!utils::FileExists(path)) continue;
    status.ConfigPath = path;
    status.ConfigExists = true;
    // A file whose status cannot be read has no known modification time.
    if (auto info = utils::StatFile(path); info && *info) status.LastModified = (*info)->Modified;
    if (!files) break;
    const std::optional<std::string>* content = nullptr;
    if (files->UserPath == configPath) {
      content = &files->User;
    } else if (configPath == DefaultTLPPath && files->Unread) {
      content = &*files->Unread;
    }
    if (content != nullptr && *content) status.CurrentConfig = settingsAsRead(**content, files->Installed);
    break;
  }
}

std::string Manager::InstalledVersion() const {
  std::string version;
  if (auto output = RunWords({"tlp", "--version"}, ProbeTimeLimit); output.Output) {
    version = VersionFromOutput(*output.Output);
  }
  // TLP 1.5 and 1.6 have no --version; every release names itself in its
  // own function library.
  if (version.empty()) {
    if (auto base = utils::ReadFileContent(root_ + std::string(TLPShareDir) + "/tlp-func-base")) {
      version = VersionFromFuncBase(*base);
    }
  }
  return version;
}

std::vector<std::string> Manager::InstallCommands(const system::Info& sysInfo) const {
  const PackageCommands* commands = findCommands(sysInfo.PackageManager);
  if (commands == nullptr) return {};
  std::vector<std::string> lines;
  if (!commands->updateCmd.empty()) lines.push_back(utils::Join(commands->updateCmd, " "));
  lines.push_back(utils::Join(commands->installCmd, " "));
  lines.push_back(utils::Join(enableCmd, " "));
  lines.push_back(utils::Join(startCmd, " "));
  if (utils::CommandExists("systemctl")) lines.push_back(utils::Join(maskCmd, " "));
  return lines;
}

utils::Status Manager::Install(const utils::Context& /*ctx*/, const system::Info& sysInfo) const {
  logger_.Info("Installing TLP", {{"distro", sysInfo.Distribution}, {"package_manager", sysInfo.PackageManager}});
  if (utils::CommandExists("tlp")) return utils::Fail("TLP is already installed");
  if (!utils::IsRoot()) return utils::Fail("root privileges required for TLP installation");
  const PackageCommands* commands = findCommands(sysInfo.PackageManager);
  if (commands == nullptr) return utils::Fail("unsupported package manager: " + sysInfo.PackageManager);

  if (!commands->updateCmd.empty()) {
    logger_.Info("Updating package lists");
    if (auto updated = runStep(commands->updateCmd); !updated) {
      logger_.Warn("Failed to update package lists", {{"error", updated.error()}});
    }
  }

  std::string installLine = utils::Join(commands->installCmd, " ");
  logger_.Info("Installing TLP packages", {{"command", installLine}});
  if (auto installed = runStep(commands->installCmd); !installed) {
    return utils::Wrap("failed to install TLP", installed.error());
  }

  logger_.Info("Enabling TLP service");
  if (auto enabled = runStep(enableCmd); !enabled) {
    logger_.Warn("Failed to enable TLP service", {{"error", enabled.error()}});
  }
  if (auto started = runStep(startCmd); !started) {
    logger_.Warn("Failed to start TLP service", {{"error", started.error()}});
  }
  // power-profiles-daemon competes with TLP for the same knobs. The unit may
  // be missing or already masked, so a failure here is expected and quiet.
  if (utils::CommandExists("systemctl")) {
    if (auto masked = runStep(maskCmd); !masked) {
      logger_.Debug("power-profiles-daemon not found or already masked");
    }
  }

  logger_.Info("TLP installation completed successfully");
  return {};
}

}  // namespace kelvora::tlp

// Applying a configuration: validation, backup of the file in place, writing
// of the new file and the reload by `tlp start`. The files are written
// crash-safely (utils/files.h); what is decided here is TLP's: which file, the
// backup's name, the modes of new files and directories, and what each failure
// means.
#include <sys/types.h>

#include <chrono>

#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "tlp/paths.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

constexpr mode_t newFileMode = 0644;
constexpr mode_t newDirMode = 0755;

bool isValidGovernor(std::string_view value) {
  for (std::string_view governor : ValidGovernors) {
    if (value == governor) return true;
  }
  return false;
}

}  // namespace

utils::Status ValidateSetting(const std::string& key, const std::string& value) {
  if (auto ok = CheckKey(key); !ok) return ok;
  if (key == "TLP_ENABLE" && value != "0" && value != "1") {
    return utils::Fail("TLP_ENABLE must be 0 or 1, got: " + value);
  }
  if ((key == "CPU_SCALING_GOVERNOR_ON_AC" || key == "CPU_SCALING_GOVERNOR_ON_BAT") && !isValidGovernor(value)) {
    return utils::Fail("invalid CPU governor: " + value);
  }
  return CheckValue(key, value);
}

utils::Status Manager::ValidateConfig(const types::TLPConfiguration* config) const {
  if (config == nullptr) return utils::Fail("configuration is nil");
  if (config->Settings.empty()) return utils::Fail("configuration has no settings");
  for (const auto& [key, value] : config->Settings) {
    if (auto ok = ValidateSetting(key, value); !ok) return ok;
  }
  return {};
}

utils::Status Manager::ApplyConfig(const utils::Context& /*ctx*/, const types::TLPConfiguration* config) const {
  logger_.Info("Applying TLP configuration");
  if (auto valid = ValidateConfig(config); !valid) {
    return utils::Wrap("configuration validation failed", valid.error());
  }

  std::string configPath = root_ + std::string(TLPConfPath);
  if (!utils::FileExists(configPath)) configPath = root_ + std::string(DefaultTLPPath);

  if (utils::FileExists(configPath)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string backupPath = configPath + ".backup." + std::to_string(seconds.count());
    if (auto backup = backupConfig(configPath, backupPath); !backup) {
      logger_.Warn("Failed to backup existing configuration", {{"error", backup.error()}});
    } else {
      logger_.Info("Backed up existing configuration", {{"backup", *backup}});
    }
  }

  if (auto written = writeConfig(configPath, *config); !written) {
    return utils::Wrap("failed to write configuration", written.error());
  }

  logger_.Info("Reloading TLP configuration");
  if (auto started = utils::RunCommand("tlp", {"start"}); !started) {
    logger_.Warn("Failed to reload TLP configuration", {{"error", started.error()}});
  }
  logger_.Info("TLP configuration applied successfully");
  return {};
}

utils::Result<std::string> Manager::backupConfig(const std::string& configPath, const std::string& backupPath) const {
  auto content = utils::ReadFileContent(configPath);
  if (!content) return std::unexpected(content.error());
  // A name taken already (a backup of the same second, or anything else put
  // there) is never replaced: the backup takes the next free suffix.
  return utils::WriteNewFile(backupPath, *content, newFileMode);
}

utils::Status Manager::writeConfig(const std::string& configPath, const types::TLPConfiguration& config) const {
  // ApplyConfig has validated already; this keeps a direct caller from
  // writing a text that leaves its line.
  for (const auto& [key, value] : config.Settings) {
    if (auto ok = CheckKey(key); !ok) return ok;
    if (auto ok = CheckValue(key, value); !ok) return ok;
  }

  // Through a symbolic link, the file it points to is replaced and the link
  // stays a link.
  auto target = utils::ResolveLinks(configPath);
  if (!target) return utils::Wrap("failed to open config file", target.error());
  if (auto made = utils::MakeDirs(utils::DirName(*target), newDirMode); !made) {
    return utils::Wrap("failed to create config directory", made.error());
  }

  // A file made new gets newFileMode; one replaced keeps its owner and bits.
  auto file = utils::FileReplacement::Open(*target, newFileMode);
  if (!file) return utils::Wrap("failed to open config file", file.error());
  std::string content = FormatConfigFile(config, FormatLocalTime(std::chrono::system_clock::now()));
  if (auto ok = file->Write(content); !ok) return ok;
  return file->Commit();
}

}  // namespace kelvora::tlp

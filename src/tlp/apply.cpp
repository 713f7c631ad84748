// Applying a configuration: validation, backup of the file in place, writing
// of the new file and the reload by `tlp start`. The files are written
// crash-safely (utils/files.h); what is decided here is TLP's: which file, the
// backup's name, the modes of new files and directories, and what each failure
// means.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>

#include "tlp/backups.h"
#include "tlp/commands.h"
#include "tlp/config_file.h"
#include "tlp/file_plan.h"
#include "tlp/manager.h"
#include "tlp/merged_config.h"
#include "tlp/config_paths.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

constexpr mode_t newFileMode = 0644;
constexpr mode_t newDirMode = 0755;

// The crash-safe replacement of `configPath`, opened: through a symbolic link
// it replaces the file the link points to (the link stays a link), in a
// directory made when missing. Only a regular file is replaced.
utils::Result<utils::FileReplacement> openReplacement(const std::string& configPath) {
  auto target = utils::ResolveLinks(configPath);
  if (!target) return utils::Wrap("failed to open config file", target.error());
  if (auto made = utils::MakeDirs(utils::DirName(*target), newDirMode); !made) {
    return utils::Wrap("failed to create config directory", made.error());
  }
  // A file made new gets newFileMode; one replaced keeps its owner and bits.
  auto file = utils::FileReplacement::Open(*target, newFileMode);
  if (!file) return utils::Wrap("failed to open config file", file.error());
  return file;
}

utils::Status writeAndCommit(utils::FileReplacement& file, std::string_view content) {
  if (auto ok = file.Write(content); !ok) return ok;
  return file.Commit();
}

}  // namespace

utils::Status Manager::ValidateConfig(const types::TLPConfiguration* config) const {
  if (config == nullptr) return utils::Fail("configuration is nil");
  return ValidateFile(*config, {});
}

std::string Manager::ConfigTarget(std::optional<Release> release) const {
  return root_ + UserConfigPath(root_, release);
}

utils::Status Manager::CheckWriteAccess(std::optional<Release> release) const {
  const std::string configPath = ConfigTarget(release);
  auto target = utils::ResolveLinks(configPath);
  const std::string dir = utils::DirName(target ? *target : configPath);
  // What stands in the file's place must be a file that can be replaced: a
  // directory, a device or a FIFO is found before the first question.
  if (target) {
    if (auto info = utils::StatFile(*target); info && *info && !S_ISREG((*info)->Mode)) {
      const char* what = S_ISDIR((*info)->Mode) ? "is a directory" : "not a regular file";
      return utils::Fail("cannot write the TLP configuration " + configPath + ": " + what);
    }
  }
  if (auto writable = utils::CheckDirWritable(dir); !writable) {
    std::string text = "cannot write the TLP configuration " + configPath + ": " + writable.error().Text();
    if (!utils::IsRoot()) text += "; run Kelvora as root (for example with sudo)";
    return utils::Fail(std::move(text));
  }
  return {};
}

utils::Result<ApplyResult> Manager::ApplyConfig(const utils::Context& ctx, const types::TLPConfiguration* config,
                                                std::optional<Release> release, const FileExtras& extras) const {
  logger_.Info("Applying TLP configuration");
  if (auto valid = config != nullptr ? ValidateFile(*config, extras) : ValidateConfig(config); !valid) {
    return utils::Wrap("configuration validation failed", valid.error());
  }
  return InstallConfigFile(
      ctx, FormatConfigFile(*config, FormatLocalTime(std::chrono::system_clock::now()), extras), release);
}

utils::Result<ApplyResult> Manager::ApplyPlan(const utils::Context& ctx, const FilePlan& plan,
                                              const std::string& configPath) const {
  logger_.Info("Applying TLP configuration");
  if (!plan.Valid) return utils::Wrap("configuration validation failed", plan.Valid.error());
  // The file in place is the one the plan read, unchanged since: its backup
  // is those bytes.
  std::optional<std::string_view> current;
  if (plan.Files && plan.Files->User) current = *plan.Files->User;
  return InstallConfigFileAt(ctx, configPath, plan.Text, current);
}

utils::Result<ReportedConfig> Manager::UsedSettings(const utils::Context& /*ctx*/) const {
  if (!utils::CommandExists("tlp-stat")) return utils::Fail("tlp-stat is not installed");
  utils::CommandResult stat = RunWords({"tlp-stat", "-c"}, ProbeTimeLimit);
  if (!stat.Output) return std::unexpected(FailureWithMessage(stat));
  // What is not there proves nothing: a cut output may have lost any line,
  // and one without a single setting line is no report of TLP's at all.
  if (stat.OutputCut) {
    return utils::Fail("tlp-stat -c printed more than " + utils::SizeText(utils::MaxCommandOutputBytes) +
                       ": its output was cut");
  }
  ReportedConfig reported = ParseConfiguredSettings(*stat.Output);
  if (reported.empty()) return utils::Fail("tlp-stat -c printed no configuration");
  return reported;
}

std::optional<bool> Manager::ServiceEnabled() const {
  if (!utils::CommandExists("systemctl")) return std::nullopt;
  // Disabled, it says so and ends with status 1; its words are what count.
  utils::CommandResult probe = RunWords({"systemctl", "is-enabled", "tlp"}, ProbeTimeLimit);
  const std::string state(utils::TrimSpace(probe.Output ? *probe.Output : probe.FailedOutput));
  if (state == "enabled" || state == "enabled-runtime" || state == "static" || state == "alias" ||
      state == "indirect" || state == "generated") {
    return true;
  }
  if (state == "disabled" || state == "masked" || state == "masked-runtime") return false;
  return std::nullopt;
}

utils::Result<ApplyResult> Manager::InstallConfigFile(const utils::Context& ctx, std::string_view content,
                                                      std::optional<Release> release) const {
  return InstallConfigFileAt(ctx, ConfigTarget(release), content);
}

utils::Result<ApplyResult> Manager::InstallConfigFileAt(const utils::Context& ctx, const std::string& configPath,
                                                        std::string_view content,
                                                        std::optional<std::string_view> current) const {
  // After an interrupt nothing is changed any more: the file is replaced
  // whole, with its backup, or not at all.
  if (ctx.Cancelled()) return utils::Fail("interrupted before the TLP file was replaced");
  ApplyResult result;
  result.ConfigPath = configPath;

  // Opened before the backup, so that what cannot be replaced (a directory,
  // a device) is found before it is copied; the new content takes its place
  // only after the backup.
  auto file = openReplacement(result.ConfigPath);
  if (!file) return utils::Wrap("failed to write configuration", file.error());

  if (utils::FileExists(result.ConfigPath)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string backupPath = result.ConfigPath + ".backup." + std::to_string(seconds.count());
    // Without a copy of the file in place, replacing it could lose settings
    // made by hand: nothing is written then.
    auto backup = BackupFile(result.ConfigPath, backupPath, current);
    if (!backup) return utils::Wrap("failed to backup existing configuration", backup.error());
    result.BackupPath = *backup;
  }
  // The backup of a file that stays as it is would only mislead: until the
  // new file is in place, a program ended at once (a second interrupt, a
  // hangup) takes the backup with it, as an interrupt here does.
  utils::TemporaryFileEntry backupUntilWritten;
  if (!result.BackupPath.empty()) {
    backupUntilWritten = utils::TemporaryFileEntry(result.BackupPath);
    logger_.Info("Backed up existing configuration", {{"backup", result.BackupPath}});
  }

  if (ctx.Cancelled()) {
    if (!result.BackupPath.empty()) (void)utils::RemoveFile(result.BackupPath);
    return utils::Fail("interrupted before the TLP file was replaced");
  }
  auto written = writeAndCommit(*file, content);
  backupUntilWritten.Reset();
  if (!written) return utils::Wrap("failed to write configuration", written.error());

  // The new file is in place: TLP is told, so that the step is not left half
  // done, interrupt or not.
  logger_.Info("Reloading TLP configuration");
  utils::CommandResult reload = RunWords({"tlp", "start"}, ReloadTimeLimit, "TLP applies the new settings (tlp start)...");
  if (!reload.Output) {
    result.ReloadError = reload.Output.error();
    result.ReloadMessage = ProgramMessage(reload);
    logger_.Warn("Failed to reload TLP configuration", {{"error", *result.ReloadError}});
    return result;
  }
  result.ReloadOutput = *reload.Output;
  logger_.Info("TLP configuration applied successfully");
  return result;
}

}  // namespace kelvora::tlp

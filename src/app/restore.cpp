#include "app/restore.h"

#include <string_view>
#include <vector>

#include "app/apply_report.h"
#include "app/run_lock.h"
#include "tlp/backups.h"
#include "tlp/changes.h"
#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "tlp/merged_config.h"
#include "utils/process.h"
#include "tlp/paths.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

std::string settingsText(const tlp::Backup& backup) {
  if (!backup.Settings) return "cannot be read";
  const std::size_t count = backup.Settings->size();
  return std::to_string(count) + (count == 1 ? " setting" : " settings");
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The numbered list, newest first, and the question; Enter takes the newest.
utils::Result<const tlp::Backup*> chooseBackup(utils::Console& console, const std::vector<tlp::Backup>& backups,
                                               const std::string& configPath) {
  std::size_t nameWidth = 0;
  for (const tlp::Backup& b : backups) nameWidth = std::max(nameWidth, b.Name.size());
  const std::size_t numberWidth = std::to_string(backups.size()).size();

  std::string text = "\nBackups of " + configPath + ", newest first:\n";
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const tlp::Backup& b = backups[i];
    text += "  " + padded(std::to_string(i + 1), numberWidth) + ". " + b.Name +
            std::string(nameWidth - b.Name.size(), ' ') + "  " + tlp::FormatLocalTime(b.Made) + "  " +
            settingsText(b) + "\n";
  }
  text += "\n";
  console.Print(text);

  const std::string answer = utils::GetUserInput(console, "Which backup do you want to restore?", "1");
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (answer == std::to_string(i + 1) || answer == backups[i].Name) return &backups[i];
  }
  return utils::Fail("invalid choice: '" + tlp::OneLine(answer) + "'");
}

// The backup and the changes it makes, then the question.
bool approve(utils::Console& console, const tlp::Backup& backup, const std::string& configPath,
             const std::string& changes) {
  std::string text = "\nRestoring " + backup.Name + " (" + tlp::FormatLocalTime(backup.Made) + ", " +
                     settingsText(backup) + ") over " + configPath + ".\n";
  text += changes.empty() ? "\nThe backup holds the same settings as the current TLP file.\n" : changes;
  console.Print(text);
  return utils::GetUserConfirmation(console, "\nDo you want to restore this backup?");
}

}  // namespace

utils::Status RestoreBackup(const utils::Context& ctx, const utils::Logger& logger, utils::Console& console,
                            const std::optional<std::string>& backup, const std::string& root) {
  tlp::Manager manager = tlp::NewManager(logger, root);
  // Without the right to write the file, nothing below could be done.
  if (auto writable = manager.CheckWriteAccess(); !writable) return writable;
  // Held until the restore ends, like a run's.
  auto runLock = TakeRunLock(root);
  if (!runLock) return std::unexpected(runLock.error());

  const std::string version = utils::CommandExists("tlp") ? manager.InstalledVersion() : std::string();
  const auto release = tlp::ParseRelease(version);
  const std::string configPath = manager.ConfigTarget(release);
  auto backups = tlp::ListBackups(configPath);
  if (!backups) return std::unexpected(backups.error());
  if (backups->empty()) return utils::Fail("no backups of " + configPath + " to restore");

  const tlp::Backup* chosen = nullptr;
  if (backup) {
    // A path names a backup only as the TLP file's own directory and a name.
    const std::string shownDir = utils::DirName(configPath.substr(root.size()));
    chosen = tlp::FindBackup(*backups, *backup, shownDir);
    if (chosen == nullptr) {
      return utils::Fail("no backup of " + configPath + " is named '" + tlp::OneLine(*backup) + "'");
    }
  } else {
    auto picked = chooseBackup(console, *backups, configPath);
    if (!picked) return std::unexpected(picked.error());
    chosen = *picked;
  }

  // The content goes back byte for byte; the settings only serve the changes.
  auto content = utils::ReadFileContent(chosen->Path, tlp::MaxConfigFileBytes);
  if (!content) return utils::Wrap("failed to read backup", content.error());
  auto files = tlp::ReadTLPConfigFiles(root, release);
  if (!files) return utils::Wrap("failed to read the current configuration", files.error());
  tlp::TLPConfigFiles restoredFiles = *files;
  restoredFiles.User = *content;
  const tlp::MergedConfig restored = tlp::MergeConfig(restoredFiles);

  const std::string changes =
      tlp::ChangesBlock(tlp::MergeConfig(*files), restored, files->UserPath, tlp::AddedSettings::Listed);
  if (!approve(console, *chosen, configPath, changes)) return utils::Fail("restore rejected by user");

  logger.Info("Restoring TLP configuration backup", {{"backup", chosen->Path}});
  auto installed = manager.InstallConfigFile(ctx, *content, release);
  if (!installed) return utils::Wrap("failed to restore backup", installed.error());
  if (!installed->Reloaded()) {
    console.Print(NotAppliedText(*installed));
    return utils::Wrap("failed to restore backup",
                       utils::Error("TLP did not apply the restored configuration", *installed->ReloadError));
  }
  // What TLP should now use of the restored file: the settings it reads from
  // that file.
  types::StringMap expected;
  for (const auto& [name, setting] : restored) {
    if (setting.From(files->UserPath)) expected[name] = setting.Value;
  }
  auto used = manager.UsedSettings(ctx);
  std::vector<tlp::Mismatch> mismatches;
  if (used) mismatches = tlp::CompareWithTLP(expected, *used);
  if (!mismatches.empty()) {
    console.Print(NotUsedText(mismatches, *installed));
    return utils::Wrap("failed to restore backup",
                       utils::Error("TLP does not use " + std::to_string(mismatches.size()) +
                                    " of the restored settings"));
  }
  if (!used) logger.Warn("Could not check which settings TLP uses", {{"error", used.error()}});
  console.Print("\n\u2713 " + configPath + " holds the content of " + chosen->Name + " again.\n" +
                (used ? UsedAllText(expected.size()) : std::string()) + UndoLines(*installed));
  return {};
}

}  // namespace kelvora::app

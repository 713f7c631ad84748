#include "app/restore.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "app/apply_report.h"
#include "app/run_lock.h"
#include "tlp/backups.h"
#include "tlp/changes.h"
#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "tlp/merged_config.h"
#include "tlp/paths.h"
#include "utils/cleanup.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

std::string settingsText(const tlp::Backup& backup) {
  if (!backup.SettingsCount) return "cannot be read";
  const std::size_t count = *backup.SettingsCount;
  return std::to_string(count) + (count == 1 ? " setting" : " settings");
}

// "/etc/tlp.conf", or both files when backups of both are listed.
std::string filesText(const std::vector<tlp::Backup>& backups) {
  std::vector<std::string> files;
  for (const tlp::Backup& b : backups) {
    if (std::find(files.begin(), files.end(), b.ConfigPath) == files.end()) files.push_back(b.ConfigPath);
  }
  return utils::Join(files, " and ");
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// The numbered list, newest first, and the question; Enter takes the newest.
utils::Result<const tlp::Backup*> chooseBackup(utils::Console& console, const std::vector<tlp::Backup>& backups) {
  std::size_t nameWidth = 0;
  for (const tlp::Backup& b : backups) nameWidth = std::max(nameWidth, b.Name.size());
  const std::size_t numberWidth = std::to_string(backups.size()).size();

  std::string text = "\nBackups of " + filesText(backups) + ", newest first:\n";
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
  // The backups of both files, whatever the files are now: every way back a
  // run has printed works.
  const std::vector<std::string> configPaths = {root + std::string(tlp::TLPConfPath),
                                                root + std::string(tlp::DefaultTLPPath)};
  // An interrupt while they are read ends the program at once.
  auto backups = utils::Interruptibly([&] { return tlp::ListBackupsOf(configPaths); });
  if (!backups) return std::unexpected(backups.error());
  if (backups->empty()) return utils::Fail("no backups of " + manager.ConfigTarget(release) + " to restore");

  const tlp::Backup* chosen = nullptr;
  if (backup) {
    // A path names a backup only as its TLP file's own directory and a name.
    chosen = tlp::FindBackup(*backups, *backup, root);
    if (chosen == nullptr) {
      return utils::Fail("no backup of " + manager.ConfigTarget(release) + " is named '" + tlp::OneLine(*backup) + "'");
    }
  } else {
    auto picked = chooseBackup(console, *backups);
    if (!picked) return std::unexpected(picked.error());
    chosen = *picked;
  }
  const std::string configPath = chosen->ConfigPath;

  // From here to the question nothing changes: an interrupt ends the program
  // at once.
  std::optional<utils::InterruptibleWork> computing;
  computing.emplace();
  // Read once, without following a link, and only the file that was listed:
  // what is shown is what is installed.
  auto read = utils::ReadRegularFileNoFollow(chosen->Path, tlp::MaxConfigFileBytes);
  if (!read) return utils::Wrap("failed to read backup", read.error());
  if (read->Identity != chosen->Identity) {
    return utils::Wrap("failed to read backup", utils::Error(chosen->Path + " is no longer the file that was listed"));
  }
  const std::string& content = read->Content;

  auto files = tlp::ReadTLPConfigFiles(root, release);
  if (!files) return utils::Wrap("failed to read the current configuration", files.error());
  // What TLP reads once the backup is in its file's place.
  tlp::TLPConfigFiles restoredFiles = *files;
  const std::string target = configPath.substr(root.size());
  const bool readByTLP = target == files->UserPath || target == tlp::TLPConfPath;
  if (readByTLP) {
    restoredFiles.UserPath = target;
    restoredFiles.User = content;
  }
  const tlp::MergedConfig restored = tlp::MergeConfig(restoredFiles);

  std::string changes =
      tlp::ChangesBlock(tlp::MergeConfig(*files), restored, files->UserPath);
  if (!readByTLP) {
    changes = "\nTLP reads " + files->UserPath + ", not " + target +
              ": the restored file takes effect only without that one.\n";
  }
  computing.reset();
  if (!approve(console, *chosen, configPath, changes)) return utils::Fail("restore rejected by user");

  if (auto renewed = RenewRunLock(*runLock, root); !renewed) return renewed;
  logger.Info("Restoring TLP configuration backup", {{"backup", chosen->Path}});
  auto installed = manager.InstallConfigFileAt(ctx, configPath, content);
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
    if (readByTLP && setting.From(target)) expected[name] = setting.Value;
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
                (used && readByTLP ? UsedAllText(expected.size()) : std::string()) + UndoLines(*installed));
  return {};
}

}  // namespace kelvora::app

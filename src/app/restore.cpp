#include "app/restore.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "app/apply_report.h"
#include "app/run_lock.h"
#include "tlp/backups.h"
#include "tlp/changes.h"
#include "tlp/file_plan.h"
#include "tlp/config_file.h"
#include "tlp/config_paths.h"
#include "tlp/manager.h"
#include "tlp/merged_config.h"
#include "tlp/proof.h"
#include "utils/cleanup.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

std::string settingsText(const tlp::Backup& backup) {
  if (!backup.SettingsCount) return "cannot be read";
  return utils::CountText(*backup.SettingsCount, "setting");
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

// What the restore's steps find and decide, each for the steps after it.
struct Restore {
  Restore(const utils::Context& c, const utils::Logger& l, utils::Console& out, const std::optional<std::string>& b,
          const std::string& rootDir)
      : ctx(c), logger(l), console(out), given(b), root(rootDir), manager(tlp::NewManager(l, rootDir)) {}

  const utils::Context& ctx;
  const utils::Logger& logger;
  utils::Console& console;
  const std::optional<std::string>& given;  // BACKUP as given
  const std::string& root;
  tlp::Manager manager;
  std::optional<utils::FileLock> lock;
  std::optional<tlp::Release> release;  // parsed once
  std::string target;                   // the file TLP reads, root included: for the errors
  std::vector<tlp::Backup> backups;
  const tlp::Backup* chosen = nullptr;
  std::string content;  // the backup's, read once
  tlp::RestorePlan plan;
  std::string changes;
  std::optional<tlp::ApplyResult> installed;
  tlp::UseProof proof;
};

utils::Status prepare(Restore& r) {
  // Without the right to write the file, nothing below could be done.
  if (auto writable = r.manager.CheckWriteAccess(); !writable) return writable;
  // Held until the restore ends, like a run's.
  auto lock = TakeRunLock(r.root);
  if (!lock) return std::unexpected(lock.error());
  r.lock.emplace(std::move(*lock));
  return {};
}

utils::Status listBackups(Restore& r) {
  const std::string version = utils::CommandExists("tlp") ? r.manager.InstalledVersion() : std::string();
  r.release = tlp::ParseRelease(version);
  r.target = r.manager.ConfigTarget(r.release);
  // The backups of both files, whatever the files are now: every way back a
  // run has printed works.
  const std::vector<std::string> configPaths = {r.root + std::string(tlp::TLPConfPath),
                                                r.root + std::string(tlp::DefaultTLPPath)};
  // An interrupt while they are read ends the program at once.
  auto backups = utils::Interruptibly([&] { return tlp::ListBackupsOf(configPaths); });
  if (!backups) return std::unexpected(backups.error());
  if (backups->empty()) return utils::Fail("no backups of " + r.target + " to restore");
  r.backups = std::move(*backups);
  return {};
}

utils::Status pickBackup(Restore& r) {
  if (r.given) {
    // A path names a backup only as its TLP file's own directory and a name.
    r.chosen = tlp::FindBackup(r.backups, *r.given, r.root);
    if (r.chosen == nullptr) {
      return utils::Fail("no backup of " + r.target + " is named '" + tlp::OneLine(*r.given) + "'");
    }
    return {};
  }
  auto picked = chooseBackup(r.console, r.backups);
  if (!picked) return std::unexpected(picked.error());
  r.chosen = *picked;
  return {};
}

// The backup and TLP's files read, and what the restore changes.
utils::Status planRestore(Restore& r) {
  // From here to the question nothing changes: an interrupt ends the program
  // at once.
  utils::InterruptibleWork computing;
  // Read once, without following a link, and only the file that was listed:
  // what is shown is what is installed.
  auto read = utils::ReadRegularFileNoFollow(r.chosen->Path, tlp::MaxConfigFileBytes);
  if (!read) return utils::Wrap("failed to read backup", read.error());
  if (read->Identity != r.chosen->Identity) {
    return utils::Wrap("failed to read backup",
                       utils::Error(r.chosen->Path + " is no longer the file that was listed"));
  }
  r.content = std::move(read->Content);
  auto files = tlp::ReadTLPConfigFiles(r.root, r.release);
  if (!files) return utils::Wrap("failed to read the current configuration", files.error());
  const std::string target = r.chosen->ConfigPath.substr(r.root.size());
  r.plan = tlp::PlanRestore(*files, target, r.content);
  r.changes = r.plan.ReadByTLP ? tlp::ChangesBlock(r.plan.Before, r.plan.After, files->UserPath)
                               : "\nTLP reads " + files->UserPath + ", not " + target +
                                     ": the restored file takes effect only without that one.\n";
  return {};
}

utils::Status approveRestore(Restore& r) {
  if (!approve(r.console, *r.chosen, r.chosen->ConfigPath, r.changes)) return utils::Fail("restore rejected by user");
  return {};
}

utils::Status install(Restore& r) {
  if (auto renewed = RenewRunLock(*r.lock, r.root); !renewed) return renewed;
  r.logger.Info("Restoring TLP configuration backup", {{"backup", r.chosen->Path}});
  auto installed = r.manager.InstallConfigFileAt(r.ctx, r.chosen->ConfigPath, r.content);
  if (!installed) return utils::Wrap("failed to restore backup", installed.error());
  r.installed = std::move(*installed);
  if (auto failed = NotReloaded(r.console, *r.installed, "restored")) {
    return utils::Wrap("failed to restore backup", *failed);
  }
  return {};
}

utils::Status askWhatTLPUses(Restore& r) {
  r.proof = tlp::AskWhatTLPUses(r.manager, r.ctx);
  return {};
}

utils::Status judgeUse(Restore& r) {
  tlp::CompareUse(r.proof, r.plan.Expected);
  if (auto unused = TellNotUsed(r.console, r.proof, &*r.installed, "restored")) {
    return utils::Wrap("failed to restore backup", *unused);
  }
  return {};
}

utils::Status tellResult(Restore& r) {
  if (r.proof.Unchecked) r.logger.Warn("Could not check which settings TLP uses", {{"error", *r.proof.Unchecked}});
  r.console.Print("\n\u2713 " + r.chosen->ConfigPath + " holds the content of " + r.chosen->Name + " again.\n" +
                  (r.proof.Used && r.plan.ReadByTLP ? UsedAllText(r.plan.Expected.size()) : std::string()) +
                  UndoLines(*r.installed));
  return {};
}

}  // namespace

utils::Status RestoreBackup(const utils::Context& ctx, const utils::Logger& logger, utils::Console& console,
                            const std::optional<std::string>& backup, const std::string& root) {
  using Step = utils::Status (*)(Restore&);
  // The proof's steps are a run's own. No step looks for an interrupt: the
  // waits before the question end the program at once, and once the backup
  // is in place the restore goes to its end.
  static constexpr Step steps[] = {prepare, listBackups,    pickBackup, planRestore, approveRestore,
                                   install, askWhatTLPUses, judgeUse,   tellResult};
  Restore r(ctx, logger, console, backup, root);
  for (Step step : steps) {
    if (auto done = step(r); !done) return done;
  }
  return {};
}

}  // namespace kelvora::app

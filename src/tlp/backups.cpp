#include "tlp/backups.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>

#include "tlp/config_paths.h"
#include "tlp/plain_reader.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

constexpr std::string_view backupInfix = ".backup.";

// A decimal number of at most `maxDigits` digits, nothing else.
std::optional<int64_t> digits(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return utils::ParseInt64(text);
}

// The mode of a backup at most, as of any file the apply makes.
constexpr mode_t backupMode = 0644;

}  // namespace

utils::Result<std::string> BackupFile(const std::string& configPath, const std::string& backupPath,
                                      std::optional<std::string_view> current) {
  auto content = current ? utils::Result<std::string>(std::string(*current))
                         : utils::ReadFileContent(configPath, MaxConfigFileBytes);
  if (!content) return std::unexpected(content.error());
  // Never more readable than the file itself: a file only root may read
  // (0600) gives a backup only root may read.
  auto info = utils::StatFile(configPath);
  if (!info) return std::unexpected(info.error());
  const mode_t mode = *info ? ((*info)->Mode & backupMode) : backupMode;
  // A name taken already (a backup of the same second, or anything else put
  // there) is never replaced: the backup takes the next free suffix.
  return utils::WriteNewFile(backupPath, *content, mode);
}

std::optional<BackupName> ParseBackupName(std::string_view configName, std::string_view name) {
  if (!name.starts_with(configName)) return std::nullopt;
  name.remove_prefix(configName.size());
  if (!name.starts_with(backupInfix)) return std::nullopt;
  name.remove_prefix(backupInfix.size());

  std::string_view secondsText = name;
  std::string_view suffixText;
  if (std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    secondsText = name.substr(0, dot);
    suffixText = name.substr(dot + 1);
    if (suffixText.empty()) return std::nullopt;
  }
  // Up to 18 digits stay inside int64_t; a suffix of 9 inside int.
  auto seconds = digits(secondsText, 18);
  if (!seconds) return std::nullopt;
  BackupName parsed{*seconds, 0};
  if (!suffixText.empty()) {
    auto suffix = digits(suffixText, 9);
    if (!suffix) return std::nullopt;
    parsed.Suffix = static_cast<int>(*suffix);
  }
  return parsed;
}

utils::Result<std::vector<Backup>> ListBackupsOf(const std::vector<std::string>& configPaths) {
  // Seconds beyond what a time point holds would wrap around.
  const int64_t latest = std::chrono::duration_cast<std::chrono::seconds>(types::TimePoint::duration::max()).count();
  std::vector<Backup> backups;
  for (const std::string& configPath : configPaths) {
    const std::string dir = utils::DirName(configPath);
    const std::string configName = utils::BaseName(configPath);
    auto entries = utils::ListDir(dir);
    if (!entries) {
      if (!utils::FileExists(dir)) continue;
      return utils::Wrap("failed to list backups", entries.error());
    }
    for (const utils::DirEntry& entry : *entries) {
      if (!entry.Regular) continue;
      auto parsed = ParseBackupName(configName, entry.Name);
      if (!parsed || parsed->Seconds > latest) continue;
      Backup backup;
      backup.Name = entry.Name;
      backup.Path = dir == "/" ? "/" + entry.Name : dir + "/" + entry.Name;
      backup.ConfigPath = configPath;
      backup.Made = types::TimePoint(std::chrono::seconds(parsed->Seconds));
      backup.Suffix = parsed->Suffix;
      auto identity = utils::RegularFileIdentity(backup.Path);
      if (!identity) continue;  // gone, or no longer a regular file
      backup.Identity = *identity;
      // Read one at a time and counted: the list holds no settings.
      if (auto settings = ReadConfigFile(backup.Path)) {
        backup.SettingsCount = settings->size();
      } else {
        backup.SettingsCount = std::unexpected(settings.error());
      }
      backups.push_back(std::move(backup));
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.Made != b.Made) return a.Made > b.Made;
    if (a.Suffix != b.Suffix) return a.Suffix > b.Suffix;
    return a.Path > b.Path;  // "…1" and "…01" name the same second
  });
  return backups;
}

const Backup* FindBackup(const std::vector<Backup>& backups, std::string_view given, std::string_view root) {
  std::optional<std::string_view> dir;
  std::string_view name = given;
  if (std::size_t slash = given.rfind('/'); slash != std::string_view::npos) {
    dir = given.substr(0, slash);
    if (dir->empty()) dir = "/";
    name = given.substr(slash + 1);
  }
  for (const Backup& backup : backups) {
    if (backup.Name != name) continue;
    if (!dir) return &backup;
    std::string shown = utils::DirName(backup.ConfigPath);
    if (!root.empty() && shown.starts_with(root)) shown.erase(0, root.size());
    if (shown.empty()) shown = "/";
    if (shown == *dir) return &backup;
  }
  return nullptr;
}

}  // namespace kelvora::tlp

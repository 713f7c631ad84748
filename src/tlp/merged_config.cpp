#include "tlp/merged_config.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>

#include "tlp/catalog.h"
#include "tlp/config_paths.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

constexpr std::string_view tlpDropInDir = "/etc/tlp.d";
constexpr std::string_view defaultsFile = "/defaults.conf";
constexpr std::string_view renamesFile = "/rename.conf";

std::string sourceName(const SettingSource& source) { return source.File.empty() ? "default" : source.File; }

// The error of a file of TLP's that cannot be read: the file named as TLP
// names it, and the platform's reason without the path it repeats ("read
// /etc/tlp.d/99-big.conf: file is ...").
utils::Error unreadableError(const std::string& root, const std::string& path, const utils::Error& error) {
  std::string reason = error.Text();
  const std::string named = root + path + ": ";
  if (std::size_t at = reason.find(named); at != std::string::npos) reason.erase(0, at + named.size());
  return utils::Error(std::string(UnreadableConfigPhrase), utils::Error(path + ": " + reason));
}

}  // namespace

bool MergedSetting::From(std::string_view file) const {
  return std::any_of(Sources.begin(), Sources.end(), [file](const SettingSource& s) { return s.File == file; });
}

std::string MergedSetting::SourceText() const { return Sources.empty() ? "" : sourceName(Sources.back()); }

std::string UserConfigPath(const std::string& root, std::optional<Release> release,
                           std::span<const ReleaseTraits> releases) {
  const bool readsOldFile = TraitsOf(release, releases).ReadsDefaultFile;
  if (readsOldFile && !utils::FileExists(root + std::string(TLPConfPath))) return std::string(DefaultTLPPath);
  return std::string(TLPConfPath);
}

namespace {

// The drop-ins TLP reads, as it names them: regular files (or links to one)
// named *.conf, in the release's order. Nothing when the directory is not
// there.
utils::Result<std::vector<std::string>> listDropIns(const std::string& root, DropInOrder order) {
  const std::string dir(tlpDropInDir);
  std::vector<std::string> names;
  auto dirInfo = utils::StatFile(root + dir);
  if (!dirInfo) return std::unexpected(dirInfo.error());
  if (!*dirInfo || !S_ISDIR((*dirInfo)->Mode)) return names;
  auto entries = utils::ListDir(root + dir);
  if (!entries) return std::unexpected(entries.error());
  for (const utils::DirEntry& entry : *entries) {
    if (entry.Name.size() <= 5 || !entry.Name.ends_with(".conf") || entry.Name.front() == '.') continue;
    auto info = utils::StatFile(root + dir + "/" + entry.Name);
    if (info && *info && S_ISREG((*info)->Mode)) names.push_back(entry.Name);
  }
  SortDropIns(names, order);
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

std::size_t digestOf(std::string_view content) { return std::hash<std::string_view>{}(content); }

}  // namespace

utils::Result<std::optional<std::string>> ReadTLPFile(const std::string& root, const std::string& path) {
  auto info = utils::StatFile(root + path);
  if (!info) return std::unexpected(unreadableError(root, path, info.error()));
  if (!*info) return std::optional<std::string>();
  auto content = utils::ReadFileContent(root + path, MaxConfigFileBytes);
  if (!content) return std::unexpected(unreadableError(root, path, content.error()));
  return std::optional<std::string>(std::move(*content));
}

utils::Result<TLPConfigFiles> ReadTLPConfigFiles(const std::string& root, std::optional<Release> release) {
  return ReadTLPConfigFiles(root, release, UserConfigPath(root, release));
}

utils::Result<TLPConfigFiles> ReadTLPConfigFiles(const std::string& root, std::optional<Release> release,
                                                 const std::string& userPath) {
  auto unreadable = [&root](const std::string& path, const utils::Error& error) {
    return unreadableError(root, path, error);
  };
  TLPConfigFiles files;
  files.Installed = release;
  // Each file is read once, into the one copy the run keeps, and all of them
  // together within MaxConfigFilesBytes.
  std::size_t room = MaxConfigFilesBytes;
  std::size_t held = 0;  // files held open
  auto readIfThere = [&](const std::string& path) -> utils::Result<std::optional<std::string>> {
    auto info = utils::StatFile(root + path);
    if (!info) return std::unexpected(unreadable(path, info.error()));
    if (!*info) {
      files.Stamps.push_back({path, std::nullopt, 0, nullptr});
      return std::optional<std::string>();
    }
    const std::size_t limit = std::min(MaxConfigFileBytes, room);
    utils::Fd file;
    auto read = utils::ReadFileStart(root + path, limit, file);
    if (!read) return std::unexpected(unreadable(path, read.error()));
    if (read->Cut) {
      const std::string why = limit < MaxConfigFileBytes
                                  ? "TLP's files together are larger than " + utils::SizeText(MaxConfigFilesBytes)
                                  : "file is larger than " + utils::SizeText(MaxConfigFileBytes);
      return std::unexpected(unreadable(path, utils::Error(why)));
    }
    room -= read->Content.size();
    std::shared_ptr<const utils::Fd> kept;
    if (held++ < MaxHeldTLPFiles) kept = std::make_shared<const utils::Fd>(std::move(file));
    files.Stamps.push_back({path, read->Info, digestOf(read->Content), std::move(kept)});
    return std::optional<std::string>(std::move(read->Content));
  };

  const std::string share(TLPShareDir);
  auto defaults = readIfThere(share + std::string(defaultsFile));
  if (!defaults) return std::unexpected(defaults.error());
  files.Defaults = std::move(*defaults);
  // The renames are the catalog's, which holds each release's rename table;
  // the table is read all the same, as TLP reads it, so that a change of it
  // (TLP upgraded meanwhile) is seen.
  if (auto renames = readIfThere(share + std::string(renamesFile)); !renames) return std::unexpected(renames.error());
  files.Renames = RenamesIn(release.value_or(AssumedRelease));

  auto dropIns = listDropIns(root, TraitsOf(release).DropIns);
  if (!dropIns) return std::unexpected(unreadable(std::string(tlpDropInDir), dropIns.error()));
  for (const std::string& path : *dropIns) {
    auto content = readIfThere(path);
    if (!content) return std::unexpected(content.error());
    if (*content) files.DropIns.push_back({path, std::move(**content)});
  }

  files.UserPath = userPath;
  auto user = readIfThere(files.UserPath);
  if (!user) return std::unexpected(user.error());
  files.User = std::move(*user);
  if (!files.User && files.UserPath != DefaultTLPPath) files.Unread = ReadTLPFile(root, std::string(DefaultTLPPath));
  return files;
}

bool NeedsRoot(const utils::Error& error) {
  return !utils::IsRoot() && error.Phrase() == UnreadableConfigPhrase && error.Text().ends_with(": " + utils::ErrnoText(EACCES));
}

std::optional<std::string> ChangedSinceRead(const std::string& root, const TLPConfigFiles& files) {
  if (std::string userPath = UserConfigPath(root, files.Installed); userPath != files.UserPath) return userPath;
  // A drop-in added or gone.
  auto dropIns = listDropIns(root, TraitsOf(files.Installed).DropIns);
  if (!dropIns) return std::string(tlpDropInDir);
  std::vector<std::string> read;
  for (const ConfigText& dropIn : files.DropIns) read.push_back(dropIn.Path);
  if (*dropIns != read) {
    auto [now, then] = std::mismatch(dropIns->begin(), dropIns->end(), read.begin(), read.end());
    return now != dropIns->end() ? *now : *then;
  }
  for (const FileStamp& stamp : files.Stamps) {
    auto info = utils::StatFile(root + stamp.Path);
    if (!info || info->has_value() != stamp.Info.has_value()) return stamp.Path;
    if (!stamp.Info) continue;
    // The same file, untouched, with the same content: read again one at a
    // time, through the file held open when it is, nothing of it kept.
    const utils::FileInfo& a = *stamp.Info;
    auto same = [&a](const utils::FileInfo& b) {
      return a.Device == b.Device && a.Inode == b.Inode && a.Size == b.Size && a.Modified == b.Modified &&
             a.Changed == b.Changed;
    };
    if (!same(**info)) return stamp.Path;
    auto now = stamp.File != nullptr ? utils::ReadOpenFileStart(*stamp.File, root + stamp.Path, MaxConfigFileBytes)
                                     : utils::ReadFileStart(root + stamp.Path, MaxConfigFileBytes);
    if (!now || now->Cut || !same(now->Info) || digestOf(now->Content) != stamp.Digest) return stamp.Path;
  }
  return std::nullopt;
}

MergedConfig MergeConfig(const TLPConfigFiles& files) {
  return MergeConfig(files, files.User ? std::optional<std::string_view>(*files.User) : std::nullopt);
}

namespace {

// The merge of one run's files, line after line, as the release's reader
// makes it.
class Merge {
 public:
  Merge(const ReleaseTraits& reader, const std::map<std::string, std::string>& renames)
      : reader_(reader), renames_(renames) {}

  void ReadDefaults(std::string_view text) { read(text, "", true); }
  void Read(std::string_view text, const std::string& file) { read(text, file, false); }

  // The settings, without the defaults TLP_DISABLE_DEFAULTS=1 leaves out.
  MergedConfig Result() && {
    if (skipDefaults_) leaveOutDefaults();
    return std::move(merged_);
  }

 private:
  void read(std::string_view text, const std::string& file, bool isDefault) {
    // Numbered as Perl's line reading numbers them.
    int number = 0;
    utils::ForEachLine(text, [&](std::string_view raw) {
      ++number;
      auto line = ParseConfigLine(raw, reader_);
      if (!line) return;
      if (!isDefault) {
        if (auto renamed = renames_.find(line->Name); renamed != renames_.end()) line->Name = renamed->second;
      }
      store(*line, SettingSource{file, number}, isDefault);
    });
  }

  void store(const ConfigLine& line, const SettingSource& source, bool isDefault) {
    if (reader_.DisableDefaults && line.Name == "TLP_DISABLE_DEFAULTS" && line.Value == "1") skipDefaults_ = true;
    auto it = merged_.find(line.Name);
    if (it == merged_.end()) {
      merged_[line.Name] = MergedSetting{line.Value, {source}};
      if (isDefault) defaults_[line.Name] = line.Value;
      return;
    }
    bool append = line.Append;
    if (reader_.DisableDefaults) {
      // Not within the defaults, and not onto a default once defaults are off
      // (a default that Perl counts true: neither empty nor "0").
      auto d = defaults_.find(line.Name);
      bool trueDefault = d != defaults_.end() && !d->second.empty() && d->second != "0";
      append = append && !isDefault && !(skipDefaults_ && trueDefault);
    }
    if (append) {
      it->second.Value += " " + line.Value;
      it->second.Sources.push_back(source);
    } else {
      it->second = MergedSetting{line.Value, {source}};
    }
  }

  // Left out: what still begins in the defaults, but for the essentials.
  void leaveOutDefaults() {
    auto essential = [this](const std::string& name) {
      return std::any_of(reader_.Essentials.begin(), reader_.Essentials.end(),
                         [&name](std::string_view e) { return name.find(e) != std::string::npos; });
    };
    std::erase_if(merged_, [&essential](const auto& setting) {
      return setting.second.Sources.front().File.empty() && !essential(setting.first);
    });
  }

  const ReleaseTraits& reader_;
  const std::map<std::string, std::string>& renames_;
  MergedConfig merged_;
  std::map<std::string, std::string> defaults_;  // the defaults' own values
  bool skipDefaults_ = false;
};

}  // namespace

MergedConfig MergeConfig(const TLPConfigFiles& files, std::optional<std::string_view> user,
                         std::span<const ReleaseTraits> releases) {
  Merge merge(TraitsOf(files.Installed, releases), files.Renames);
  if (files.Defaults) merge.ReadDefaults(*files.Defaults);
  for (const ConfigText& dropIn : files.DropIns) merge.Read(dropIn.Content, dropIn.Path);
  if (user) merge.Read(*user, files.UserPath);
  return std::move(merge).Result();
}

}  // namespace kelvora::tlp

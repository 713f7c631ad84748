#include "tlp/merged_config.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>

#include "tlp/paths.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

constexpr Release r1_6{1, 6}, r1_9{1, 9}, r1_10{1, 10};

constexpr std::string_view tlpDropInDir = "/etc/tlp.d";
constexpr std::string_view defaultsFile = "/defaults.conf";
constexpr std::string_view renamesFile = "/rename.conf";

bool isNameLetter(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool isPerlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && isPerlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// 1.6 to 1.9: the line ends before the first "#" that no double quote follows.
std::string_view cutCommentUnquotedTail(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && line.find('"', i + 1) == std::string_view::npos) return line.substr(0, i);
  }
  return line;
}

// 1.10: the line ends at the first "#" outside a pair of double quotes.
std::string_view cutCommentOutsideQuotes(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (line[i] == '#') {
      return line.substr(0, i);
    }
    ++i;
  }
  return line;
}

// A name [A-Z_]+[0-9]* and the operator that follows it; the rest of the line
// after the operator.
struct Head {
  std::string_view name;
  bool append = false;
  std::string_view rest;
};
// The length of the name [A-Z_]+[0-9]* that `line` begins with; 0 for none.
std::size_t nameLength(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && isNameLetter(line[pos])) ++pos;
  if (pos == 0) return 0;
  while (pos < line.size() && utils::IsDigit(line[pos])) ++pos;
  return pos;
}

std::optional<Head> parseHead(std::string_view line) {
  std::size_t pos = nameLength(line);
  if (pos == 0) return std::nullopt;
  Head head{line.substr(0, pos), false, {}};
  if (line.substr(pos).starts_with("+=")) {
    head.append = true;
    pos += 2;
  } else if (line.substr(pos).starts_with("=")) {
    pos += 1;
  } else {
    return std::nullopt;
  }
  head.rest = line.substr(pos);
  return head;
}

std::string sourceName(const SettingSource& source) { return source.File.empty() ? "default" : source.File; }

// Perl's glob sorts its matches as File::Glob's GLOB_ALPHASORT does: byte by
// byte with ASCII letters folded to lower case, where a byte of 0x80 and above
// counts as the negative number a signed char holds; names equal so are in
// plain byte order ("A.conf" before "a.conf").
int foldedByte(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<signed char>(c); }

bool globOrder(const std::string& a, const std::string& b) {
  // The end of a name counts as a NUL byte, which is above the folded bytes
  // from 0x80 on.
  auto at = [](const std::string& s, std::size_t i) { return i < s.size() ? foldedByte(s[i]) : 0; };
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (int diff = at(a, i) - at(b, i); diff != 0) return diff < 0;
  }
  return a < b;  // std::string compares bytes as unsigned, as strcmp does
}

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

bool IsTLPValueChar(char c, bool brackets) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || utils::IsDigit(c) || c == ' ' || c == '-' || c == '_' ||
         c == '.' || c == ':' || (brackets && (c == '[' || c == ']'));
}

bool IsTLPName(std::string_view key) { return !key.empty() && nameLength(key) == key.size(); }

bool IsTLPValue(std::string_view value, bool brackets) {
  return std::all_of(value.begin(), value.end(), [brackets](char c) { return IsTLPValueChar(c, brackets); });
}

std::optional<ConfigLine> ParseConfigLine(std::string_view line, std::optional<Release> release) {
  const Release reader = release.value_or(AssumedReaderRelease);
  if (reader >= r1_10) {
    line = cutCommentOutsideQuotes(line);
  } else if (reader >= r1_6) {
    line = cutCommentUnquotedTail(line);
  }
  line = trimTrailing(line);
  auto head = parseHead(line);
  if (!head) return std::nullopt;
  std::string_view rest = head->rest;
  std::string_view value;
  if (reader >= r1_10) {
    // "?value"? with each quote on its own, then blanks.
    if (rest.starts_with('"')) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && IsTLPValueChar(rest[end], true)) ++end;
    value = rest.substr(0, end);
    std::string_view tail = rest.substr(end);
    if (tail.starts_with('"')) tail.remove_prefix(1);
    if (!trimTrailing(tail).empty()) return std::nullopt;
  } else {
    // value bare, or "value" in double quotes, then blanks.
    std::string_view bare = trimTrailing(rest);
    if (IsTLPValue(bare)) {
      value = bare;
    } else if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"' &&
               IsTLPValue(bare.substr(1, bare.size() - 2))) {
      value = bare.substr(1, bare.size() - 2);
    } else {
      return std::nullopt;
    }
  }
  return ConfigLine{std::string(head->name), head->append, std::string(value)};
}

bool MergedSetting::From(std::string_view file) const {
  return std::any_of(Sources.begin(), Sources.end(), [file](const SettingSource& s) { return s.File == file; });
}

std::string MergedSetting::SourceText() const { return Sources.empty() ? "" : sourceName(Sources.back()); }

std::map<std::string, std::string> ParseRenames(std::string_view text) {
  std::map<std::string, std::string> renames;
  utils::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> words = utils::Fields(line);
    if (words.size() != 2) return;
    if (!IsTLPName(words[0]) || !IsTLPName(words[1])) return;
    renames[std::string(words[0])] = std::string(words[1]);
  });
  return renames;
}

std::string UserConfigPath(const std::string& root, std::optional<Release> release) {
  const bool readsOldFile = !release || *release <= r1_9;
  if (readsOldFile && !utils::FileExists(root + std::string(TLPConfPath))) return std::string(DefaultTLPPath);
  return std::string(TLPConfPath);
}

namespace {

// The drop-ins TLP reads, as it names them: regular files (or links to one)
// named *.conf, in the order of Perl's glob. Nothing when the directory is
// not there.
utils::Result<std::vector<std::string>> listDropIns(const std::string& root) {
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
  std::sort(names.begin(), names.end(), globOrder);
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
  auto unreadable = [&root](const std::string& path, const utils::Error& error) {
    return unreadableError(root, path, error);
  };
  TLPConfigFiles files;
  files.Installed = release;
  // Each file is read once, into the one copy the run keeps, and all of them
  // together within MaxConfigFilesBytes.
  std::size_t room = MaxConfigFilesBytes;
  auto readIfThere = [&](const std::string& path) -> utils::Result<std::optional<std::string>> {
    auto info = utils::StatFile(root + path);
    if (!info) return std::unexpected(unreadable(path, info.error()));
    if (!*info) {
      files.Stamps.push_back({path, std::nullopt, 0});
      return std::optional<std::string>();
    }
    const std::size_t limit = std::min(MaxConfigFileBytes, room);
    auto read = utils::ReadFileStart(root + path, limit);
    if (!read) return std::unexpected(unreadable(path, read.error()));
    if (read->Cut) {
      const std::string why = limit < MaxConfigFileBytes
                                  ? "TLP's files together are larger than " + utils::SizeText(MaxConfigFilesBytes)
                                  : "file is larger than " + utils::SizeText(MaxConfigFileBytes);
      return std::unexpected(unreadable(path, utils::Error(why)));
    }
    room -= read->Content.size();
    files.Stamps.push_back({path, read->Info, digestOf(read->Content)});
    return std::optional<std::string>(std::move(read->Content));
  };

  const std::string share(TLPShareDir);
  auto defaults = readIfThere(share + std::string(defaultsFile));
  if (!defaults) return std::unexpected(defaults.error());
  files.Defaults = std::move(*defaults);
  auto renames = readIfThere(share + std::string(renamesFile));
  if (!renames) return std::unexpected(renames.error());
  if (*renames) files.Renames = ParseRenames(**renames);

  auto dropIns = listDropIns(root);
  if (!dropIns) return std::unexpected(unreadable(std::string(tlpDropInDir), dropIns.error()));
  for (const std::string& path : *dropIns) {
    auto content = readIfThere(path);
    if (!content) return std::unexpected(content.error());
    if (*content) files.DropIns.push_back({path, std::move(**content)});
  }

  files.UserPath = UserConfigPath(root, release);
  auto user = readIfThere(files.UserPath);
  if (!user) return std::unexpected(user.error());
  files.User = std::move(*user);
  return files;
}

bool NeedsRoot(const utils::Error& error) {
  return !utils::IsRoot() && error.Phrase() == UnreadableConfigPhrase && error.Text().ends_with(": " + utils::ErrnoText(EACCES));
}

std::optional<std::string> ChangedSinceRead(const std::string& root, const TLPConfigFiles& files) {
  if (std::string userPath = UserConfigPath(root, files.Installed); userPath != files.UserPath) return userPath;
  // A drop-in added or gone.
  auto dropIns = listDropIns(root);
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
    // time, nothing of it kept.
    auto now = utils::ReadFileStart(root + stamp.Path, MaxConfigFileBytes);
    if (!now || now->Cut) return stamp.Path;
    const utils::FileInfo& a = *stamp.Info;
    const utils::FileInfo& b = now->Info;
    if (a.Device != b.Device || a.Inode != b.Inode || a.Size != b.Size || a.Modified != b.Modified ||
        a.Changed != b.Changed || digestOf(now->Content) != stamp.Digest) {
      return stamp.Path;
    }
  }
  return std::nullopt;
}

MergedConfig MergeConfig(const TLPConfigFiles& files) {
  return MergeConfig(files, files.User ? std::optional<std::string_view>(*files.User) : std::nullopt);
}

MergedConfig MergeConfig(const TLPConfigFiles& files, std::optional<std::string_view> user) {
  const Release reader = files.Installed.value_or(AssumedReaderRelease);
  const bool hasDisableDefaults = reader >= r1_9;
  MergedConfig merged;
  std::map<std::string, std::string> defaults;  // the defaults' own values
  bool skipDefaults = false;

  auto store = [&](const ConfigLine& line, const SettingSource& source, bool isDefault) {
    if (hasDisableDefaults && line.Name == "TLP_DISABLE_DEFAULTS" && line.Value == "1") skipDefaults = true;
    auto it = merged.find(line.Name);
    if (it == merged.end()) {
      merged[line.Name] = MergedSetting{line.Value, {source}};
      if (isDefault) defaults[line.Name] = line.Value;
      return;
    }
    bool append = line.Append;
    if (hasDisableDefaults) {
      // Not within the defaults, and not onto a default once defaults are off
      // (a default that Perl counts true: neither empty nor "0").
      auto d = defaults.find(line.Name);
      bool trueDefault = d != defaults.end() && !d->second.empty() && d->second != "0";
      append = append && !isDefault && !(skipDefaults && trueDefault);
    }
    if (append) {
      it->second.Value += " " + line.Value;
      it->second.Sources.push_back(source);
    } else {
      it->second = MergedSetting{line.Value, {source}};
    }
  };

  auto parse = [&](std::string_view text, const std::string& file, bool isDefault) {
    // Numbered as Perl's line reading numbers them.
    int number = 0;
    utils::ForEachLine(text, [&](std::string_view raw) {
      ++number;
      auto line = ParseConfigLine(raw, files.Installed);
      if (!line) return;
      if (!isDefault) {
        if (auto renamed = files.Renames.find(line->Name); renamed != files.Renames.end()) {
          line->Name = renamed->second;
        }
      }
      store(*line, SettingSource{isDefault ? std::string() : file, number}, isDefault);
    });
  };

  if (files.Defaults) parse(*files.Defaults, "", true);
  for (const ConfigText& dropIn : files.DropIns) parse(dropIn.Content, dropIn.Path, false);
  if (user) parse(*user, files.UserPath, false);

  if (skipDefaults) {
    // Left out: what still begins in the defaults, but for the essentials.
    const bool older = reader < r1_10;
    auto essential = [older](const std::string& name) {
      for (std::string_view e : {"TLP_ENABLE", "TLP_WARN_LEVEL", "TLP_AUTO_SWITCH", "TLP_PROFILE_AC", "TLP_PROFILE_BAT"}) {
        if (older && (e == "TLP_AUTO_SWITCH" || e == "TLP_PROFILE_AC" || e == "TLP_PROFILE_BAT")) continue;
        if (name.find(e) != std::string::npos) return true;
      }
      return false;
    };
    for (auto it = merged.begin(); it != merged.end();) {
      if (it->second.Sources.front().File.empty() && !essential(it->first)) {
        it = merged.erase(it);
      } else {
        ++it;
      }
    }
  }
  return merged;
}

}  // namespace kelvora::tlp

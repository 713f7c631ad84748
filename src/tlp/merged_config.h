// TLP's merged configuration: the settings TLP uses, read as the installed
// release reads them (release_traits.h), each with where its value comes from.
//
// TLP reads its intrinsic defaults (/usr/share/tlp/defaults.conf), then every
// /etc/tlp.d/*.conf in the release's drop-in order, then its own file
// (/etc/tlp.conf; up to 1.9 /etc/default/tlp when /etc/tlp.conf is absent);
// a later line replaces an earlier value, and NAME+=value appends to it after
// a blank. Old names are read under their new ones in every file but the
// defaults, as the release's rename table (/usr/share/tlp/rename.conf) says
// and the catalog holds it. From 1.9 on, TLP_DISABLE_DEFAULTS=1 leaves out
// every default that no file sets (but for a few essential ones).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/release.h"
#include "tlp/release_traits.h"
#include "utils/error.h"
#include "utils/fd.h"
#include "utils/files.h"

namespace kelvora::tlp {

// Where a value comes from: a file and its line, or TLP's defaults. An
// appended value names every line it comes from.
struct SettingSource {
  std::string File;  // empty: TLP's defaults
  int Line = 0;
  bool operator==(const SettingSource&) const = default;
};

struct MergedSetting {
  std::string Value;
  std::vector<SettingSource> Sources;  // the first is where the value began
  // Whether the value is TLP's default, untouched by any file.
  bool IsDefault() const { return Sources.size() == 1 && Sources.front().File.empty(); }
  // Whether `file` set (or appended to) it.
  bool From(std::string_view file) const;
  // "default", or the last file that set it: "/etc/tlp.d/10-custom.conf".
  std::string SourceText() const;
};

using MergedConfig = std::map<std::string, MergedSetting>;

// A file TLP reads, with its content.
struct ConfigText {
  std::string Path;  // as TLP names it: "/etc/tlp.d/10-custom.conf"
  std::string Content;
};

// What was read of one of TLP's files, to tell later whether it is still
// the same.
struct FileStamp {
  std::string Path;                     // as TLP names it
  std::optional<utils::FileInfo> Info;  // of the file read; nothing: absent
  std::size_t Digest = 0;               // of its content
  // The file as opened to read it, held so that ChangedSinceRead reads it
  // again without opening it anew; nothing for an absent file and past the
  // first MaxHeldTLPFiles.
  std::shared_ptr<const utils::Fd> File;
};
inline constexpr std::size_t MaxHeldTLPFiles = 64;

// The files TLP would read, in the order it reads them.
struct TLPConfigFiles {
  std::optional<tlp::Release> Installed;  // the installed release; nothing: unknown
  std::optional<std::string> Defaults;          // defaults.conf; nothing: absent
  std::map<std::string, std::string> Renames;   // old name -> new name, as the release reads them
  std::vector<ConfigText> DropIns;              // /etc/tlp.d/*.conf, in the order TLP reads them
  std::string UserPath;                         // the file TLP reads as its own
  std::optional<std::string> User;              // its content; nothing: absent
  // With User absent, an /etc/default/tlp that the release does not read
  // (1.10 on), whose settings are still the user's (own_settings.h): its
  // content, nothing when absent, or why it cannot be read.
  utils::Result<std::optional<std::string>> Unread = std::optional<std::string>();
  std::vector<FileStamp> Stamps;                // every file looked at, as read
};

// The most all of TLP's files of one run may hold together.
inline constexpr std::size_t MaxConfigFilesBytes = std::size_t{64} << 20;

// The first of the files of `files` (read below `root`) that is not as it was
// read: another file in its place, another size, time or content, a file
// there that was absent or the other way round, a drop-in added or gone. It
// is named as TLP names it; nothing when every file is as it was.
std::optional<std::string> ChangedSinceRead(const std::string& root, const TLPConfigFiles& files);

// The file TLP reads as its own, as it names it: /etc/tlp.conf, or, for a
// release that reads /etc/default/tlp (up to 1.9, and the assumed one when
// the release is unknown), /etc/default/tlp when /etc/tlp.conf is absent.
// `root` prefixes the paths looked at, and `releases` is the table of release
// traits read (tests only, both).
std::string UserConfigPath(const std::string& root, std::optional<Release> release,
                           std::span<const ReleaseTraits> releases = ReleaseTraitsTable());

// The files of the machine below `root` that the release reads. A file that
// is absent is no error; one that exists but cannot be read (or /etc/tlp.d,
// when it cannot be listed) is "failed to read TLP's configuration: PATH:
// REASON", the path as TLP names it: its settings are never passed over.
// Each file is read once; past MaxConfigFilesBytes in all, the REASON of the
// file that passes it is "TLP's files together are larger than 64 MiB". An
// ignored /etc/default/tlp is read as ReadTLPFile reads it, into Unread.
utils::Result<TLPConfigFiles> ReadTLPConfigFiles(const std::string& root, std::optional<Release> release);
// The same with the file TLP reads as its own decided already (`userPath`,
// as TLP names it: UserConfigPath's answer).
utils::Result<TLPConfigFiles> ReadTLPConfigFiles(const std::string& root, std::optional<Release> release,
                                                 const std::string& userPath);
inline constexpr std::string_view UnreadableConfigPhrase = "failed to read TLP's configuration";
// One file of TLP's the same way: nothing when it is absent.
utils::Result<std::optional<std::string>> ReadTLPFile(const std::string& root, const std::string& path);
// Whether ReadTLPConfigFiles failed for want of the right to read a file,
// which a run as root has.
bool NeedsRoot(const utils::Error& error);

// The configuration TLP would use with these files; with `user` in place of
// the content of its own file (nothing: absent) in the second form, read as
// the row of `releases` (another table only in tests) for files.Installed.
MergedConfig MergeConfig(const TLPConfigFiles& files);
MergedConfig MergeConfig(const TLPConfigFiles& files, std::optional<std::string_view> user,
                         std::span<const ReleaseTraits> releases = ReleaseTraitsTable());

}  // namespace kelvora::tlp

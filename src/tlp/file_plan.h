// The plan of the TLP file a run writes, made from a configuration and TLP's
// files as read: the configuration as the file holds it, the user's own
// settings it keeps, what the review says besides the screen, and what the
// file changes in what TLP uses. Only its arguments are read: TLP's files as
// one reading (ReadTLPConfigFiles) holds them.
//
// A plan is made, then settled (the keep question answered, or the plan's
// rule taken); once settled, its file is formatted and checked once, and the
// changes, the apply and the dry run use that one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/config_file.h"
#include "tlp/merged_config.h"
#include "tlp/release.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

struct FilePlan {
  types::TLPConfiguration Written;  // the configuration as the file holds it
  // The settings of the current file that the configuration does not set
  // and TLP would take (kept unless the user says no), and those left out.
  FileExtras Extras;
  // What the review says besides the screen, each only when it has something
  // to say: the settings TLP will not take, the renamed ones, notes.
  std::vector<std::string> Findings;
  // The current file's own settings to keep, as a block of the review.
  std::string KeepBlock;
  // The user's own settings that the configuration sets otherwise, with the
  // user's values: kept, they take the configuration's place.
  types::StringMap ChangedOwn;
  // Where the user's own settings come from, and whether the release reads
  // that file (it does not read /etc/default/tlp from 1.10 on).
  std::string OwnFile;
  bool OwnIgnored = false;
  // Whether the current file's own settings are kept, as the user (or the
  // plan) said.
  bool KeepOwn = true;
  // TLP's files as they are, for what changes in what TLP uses; nothing when
  // they cannot be read, and then why: a run stops on it.
  std::optional<TLPConfigFiles> Files;
  std::optional<utils::Error> Unreadable;
  MergedConfig Before;  // what TLP uses with them

  // Once settled: the file, as written, and what TLP would use with it in
  // place (Files known); whether the apply takes it (validation).
  std::string Text;
  MergedConfig After;
  utils::Status Valid;
};

// The plan of the file for `configuration` with the installed `release`
// (nothing: not known) over TLP's files as read (`files`: the files or why
// they cannot be read). `typed`: the values typed in this run's questions,
// newer than the file's.
FilePlan PlanFile(std::optional<Release> release, utils::Result<TLPConfigFiles> files,
                  const types::TLPConfiguration& configuration, const types::StringMap& typed);

// The check the apply makes of a file's settings: "configuration has no
// settings", or ValidateSetting's error of the first setting it refuses
// (the configuration's, then the kept ones).
utils::Status ValidateFile(const types::TLPConfiguration& config, const FileExtras& extras);

// The user's own settings offered for keeping.
std::size_t OfferedCount(const FilePlan& plan);
// Keeping them: the changed ones take the configuration's place in the kept
// section. Dropping them: the file holds the configuration alone.
void KeepOwnSettings(FilePlan& plan);
void DropOwnSettings(FilePlan& plan);

// Formats the file once (`generatedAt` in its second line), checks it as the
// apply does, and merges it with the other files as read.
void SettlePlan(FilePlan& plan, std::string_view generatedAt);

// What changes in what TLP uses once the settled file is in place; empty
// without TLP's files.
std::string PlannedChanges(const FilePlan& plan);
// Whether TLP would use exactly what it uses now with the settled file: never
// without TLP's files as they are, nor for a file the apply refuses.
bool NothingToChange(const FilePlan& plan);
// Every setting the file holds.
types::StringMap PlannedSettings(const FilePlan& plan);

// What putting a backup's `content` in place of `target` (as TLP names it)
// does to what TLP uses, over TLP's files as read.
struct RestorePlan {
  // Whether TLP reads `target` once it is there: /etc/tlp.conf always, any
  // other file only when it is the one TLP reads now.
  bool ReadByTLP = false;
  MergedConfig Before;
  MergedConfig After;
  // What TLP should use of the restored file: the settings it reads from it.
  types::StringMap Expected;
};
RestorePlan PlanRestore(const TLPConfigFiles& files, const std::string& target, const std::string& content);

}  // namespace kelvora::tlp

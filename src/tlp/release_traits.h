// What differs between TLP's releases, as one table with one row per release,
// and the line grammar that reads a row. The merge, the check, the choice of
// TLP's own file and the catalog take what they know of a release from here.
//
// Every release reads its intrinsic defaults (/usr/share/tlp/defaults.conf),
// then every /etc/tlp.d/*.conf in its drop-in order, then its own file; a
// later line replaces an earlier value, and NAME+=value appends to it after a
// blank. A line outside the release's grammar is skipped without a word:
//   up to 1.5   NAME=value or NAME="value", trailing blanks dropped; a name is
//               [A-Z_]+[0-9]*, a value [-0-9a-zA-Z _.:]*; no comment after a
//               value;
//   1.6 to 1.9  the same, after a "#" that no double quote follows has cut
//               the line;
//   1.10 on     a "#" outside double quotes cuts the line, each quote is
//               optional on its own, and values may also hold "[" and "]".
// Up to 1.9 the release reads /etc/default/tlp when /etc/tlp.conf is absent.
// From 1.9 on, TLP_DISABLE_DEFAULTS=1 leaves out every default that no file
// sets, but for the essential ones.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/release.h"

namespace kelvora::tlp {

// Where a "#" ends a line for the release's reader.
enum class CommentRule {
  None,                // nowhere: a line with a comment after its value is skipped
  BeforeUnquotedTail,  // at the first "#" that no double quote follows
  OutsideQuotes,       // at the first "#" outside a pair of double quotes
};

// How a value may be quoted.
enum class QuoteRule {
  Pair,       // bare, or the whole value inside double quotes
  EachAlone,  // each of the two double quotes optional on its own
};

// The order the drop-ins are read in.
enum class DropInOrder {
  // Perl's glob: by name, ASCII letters folded to lower case (10 9 _x a B Z).
  FoldedGlob,
};

struct ReleaseTraits {
  Release Of;  // the release of the row
  CommentRule Comments = CommentRule::None;
  QuoteRule Quotes = QuoteRule::Pair;
  bool Brackets = false;  // a value may hold "[" and "]"
  // /etc/default/tlp is the release's own file when /etc/tlp.conf is absent.
  bool ReadsDefaultFile = false;
  // TLP_DISABLE_DEFAULTS=1 leaves out the defaults that no file sets.
  bool DisableDefaults = false;
  // Those kept all the same: each default whose name holds one of these.
  std::span<const std::string_view> Essentials;
  DropInOrder DropIns = DropInOrder::FoldedGlob;
};

// The release assumed when the installed one is not known: its reader, its
// renames and removals. It is the oldest release the catalog is held to.
inline constexpr Release AssumedRelease = releases::V1_5;

// Every release's row, oldest first. The first row stands for its release and
// every earlier one.
std::span<const ReleaseTraits> ReleaseTraitsTable();

// The row of `release` in `releases` (oldest first): the last row at or
// before it, the first for a release before them all, and the row of
// AssumedRelease when the release is not known. Another table than
// ReleaseTraitsTable is given only by tests.
const ReleaseTraits& TraitsOf(std::optional<Release> release,
                              std::span<const ReleaseTraits> releases = ReleaseTraitsTable());

// The names of drop-ins ("10-custom.conf") in the order `order` reads them.
void SortDropIns(std::vector<std::string>& names, DropInOrder order);

// A character a value may hold: letters, digits, blanks and - _ . : (and,
// where the release takes them, [ and ]).
bool IsTLPValueChar(char c, bool brackets);
// The grammar's two halves: a name of [A-Z_]+[0-9]*, and a value made of
// IsTLPValueChar's characters only (bare, or inside double quotes).
bool IsTLPName(std::string_view key);
bool IsTLPValue(std::string_view value, bool brackets = false);

// One setting line as a release's reader takes it.
struct ConfigLine {
  std::string Name;
  bool Append = false;  // NAME+=value
  std::string Value;
};
// The line's setting, or nothing when the reader of `reader` skips it; the
// second form reads as the row of `release`.
std::optional<ConfigLine> ParseConfigLine(std::string_view line, const ReleaseTraits& reader);
std::optional<ConfigLine> ParseConfigLine(std::string_view line, std::optional<Release> release);

}  // namespace kelvora::tlp

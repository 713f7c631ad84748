// The review screen: a generated configuration shown with its settings grouped
// by category, and the question whether to apply it. The screen is text of its
// own (Screen); Present prints it, then any blocks the caller puts between the
// screen and the question, then asks. Notes about a configuration thus join the
// review without a change to the screen.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tlp/check.h"
#include "tlp/manager.h"
#include "types/types.h"
#include "utils/console.h"
#include "utils/error.h"

namespace kelvora::tlp {

class Configuration {
 public:
  explicit Configuration(const types::TLPConfiguration& config) : config_(config) {}

  // The screen from its opening empty line down to the closing long rule and
  // its line feed; the question is not part of it.
  std::string Screen() const;

  // Prints the screen, each block as given (a block ends in its own line
  // feed), and the question, then reads one answer. Absent error when the user
  // approves; "configuration rejected by user" otherwise.
  utils::Status Present(utils::Console& console, std::span<const std::string> blocks = {}) const;
  // The approval question alone, and its answer, as Present asks it.
  utils::Status AskApproval(utils::Console& console) const;

 private:
  const types::TLPConfiguration& config_;
};

// The blocks the review shows between the screen and the question. Each is
// the empty text when it has nothing to say, so that the screen then stays as
// it is; otherwise it opens with an empty line and ends in a line feed.

// The settings TLP will not take as written (CheckSettings), one line each:
// the setting as it would be written and what is wrong with it; it ends by
// saying that they stay out of the file (or that a refused one stops the
// apply).
std::string FindingsBlock(const types::StringMap& settings, const std::vector<Finding>& findings);

// The old names TLP renames, and the new name each is written under.
std::string RenamesBlock(const types::StringMap& settings, const std::vector<Finding>& findings);

// Settings TLP takes but reads otherwise than they look.
std::string NotesBlock(const types::StringMap& settings, const std::vector<Finding>& findings);

// The user's own settings (`own`, of `file`; UsersOwnSettings), against the
// new configuration's `configured` settings: those it does not set, kept
// unless the user answers no at the question that follows; those it sets
// otherwise ("Your file sets WIFI_PWR_ON_BAT=off; the new configuration sets
// on"), where the user's value wins when kept; and those TLP would not take
// (`notKept`), named as the findings are. `ignored`: the release does not
// read `file`, and the kept settings go into the file it reads.
std::string KeptSettingsBlock(const types::StringMap& own, const std::vector<Finding>& notKept,
                              const types::StringMap& configured = {}, std::string_view file = {},
                              bool ignored = false);

// The other power managers whose services are active, and what to do about
// them.
std::string PowerManagersBlock(const std::vector<PowerManagerService>& services);

}  // namespace kelvora::tlp

// The texts a run shows, as the end-to-end tests expect them on standard
// output when the answers come from a pipe (nothing typed is echoed there), and
// the checks of a configuration that reached the screen and the TLP file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/e2e/harness.h"

namespace kelvora::e2e {

std::string WelcomeText();
// One pass of the questionnaire answered with Enter at every question, up to
// the confirmation prompt.
std::string DefaultQuestionnaire();
// The provider menu up to and including the "Select provider" prompt.
std::string ProviderMenu();

// A configuration as the service (or the rules) produced it.
struct Expected {
  std::string description;
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> rationale;
  std::vector<std::string> warnings;
};
// The configuration of the stand-in's "good" reply, with TLP_ENABLE added as
// the run adds it.
Expected GoodConfiguration();
// The rule-based fallback for answers given with Enter at every question.
Expected DefaultFallback();

// The review screen shows `e` (every category block and "Other Settings" line,
// nothing else), in `out`.
void ExpectReviewScreen(const std::string& out, const Expected& e);
// /etc/tlp.conf as written for `e`.
void ExpectWrittenFile(const std::string& text, const Expected& e);

inline const std::string SuccessLines =
    "\n\u2713 TLP configuration has been successfully applied!\nYour system is now optimized for your specified use case.\n";

}  // namespace kelvora::e2e

// What the user is told once the TLP file has been replaced, by a run or by
// the restore command: where the previous file is and how to put it back, and,
// when `tlp start` failed, that the file is in place but TLP did not take it,
// with TLP's own words.
#pragma once

#include <string>

#include "tlp/manager.h"

namespace kelvora::app {

// Where the previous file is and how to put it back.
std::string UndoLines(const tlp::ApplyResult& applied);
// After `tlp start` failed: the file is in place, what TLP said, the way back.
std::string NotAppliedText(const tlp::ApplyResult& applied);

}  // namespace kelvora::app

// The changes block: what replacing the TLP file would change in the settings
// it holds, as a short text shown before the user is asked to approve. Only
// its arguments are read.
//
//   (empty line)
//   Changes against the current TLP file:
//     CPU_SCALING_GOVERNOR_ON_AC: performance → powersave
//     START_CHARGE_THRESH_BAT0: 75 → (dropped)
//     DISK_DEVICES: (not set) → "nvme0n1 sda"
//
// One line per setting, in key order: a setting of both files whose value
// differs (old → new), a setting of the current file that the new one will not
// hold (dropped), and, when asked for, a setting only the new file holds. A
// value is shown as the file would hold it (in double quotes when it is empty
// or holds a blank), and keys and values with their control characters as
// blanks, so no text can redraw the screen.
#pragma once

#include <string>

#include "types/types.h"

namespace kelvora::tlp {

// Whether settings that only the new file holds get a line of their own. The
// review screen lists every new setting already; a restored backup is shown
// through this block alone.
enum class AddedSettings { Hidden, Listed };

// The block ending in its line feed; the empty text when it would hold no
// line (with added settings hidden: also whenever the current file holds no
// settings).
std::string ChangesBlock(const types::StringMap& current, const types::StringMap& next,
                         AddedSettings added = AddedSettings::Hidden);

}  // namespace kelvora::tlp

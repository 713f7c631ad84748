// The changes block: what replacing the TLP file would change in the settings
// TLP uses, all of it, as a text shown before the user is asked to approve. It
// compares TLP's merged configuration (its defaults, /etc/tlp.d and its file)
// as it is with the same once the new file is in place. Only its arguments are
// read.
//
//   (empty line)
//   Every setting whose value TLP will use changes:
//     CPU_SCALING_GOVERNOR_ON_AC: performance → powersave
//     DISK_DEVICES: "nvme0n1 sda" (default) → nvme0n1
//     START_CHARGE_THRESH_BAT0: 75 (/etc/tlp.d/10-custom.conf) → 60
//     USB_AUTOSUSPEND: (not set) → 1 (default)
//     USB_DENYLIST: 1234:5678 → (dropped)
//     WIFI_PWR_ON_AC: on → off (default)
//
// One line per setting whose value TLP uses changes, in key order, whatever
// the change comes from: the new file, a default or a drop-in that the file
// no longer overrides, defaults that come back once TLP_DISABLE_DEFAULTS=1 is
// gone. A value is followed by where it comes from when that is not the TLP
// file itself. A setting that nothing sets any more is "(dropped)"; one that
// nothing set before comes from "(not set)". An empty value leaves a feature
// unconfigured as much as no value does: between the two there is no change.
// A value is shown as a file would hold it (in double quotes when it is empty
// or holds a blank), and keys and values with their control characters as
// blanks, so no text can redraw the screen.
#pragma once

#include <string>
#include <string_view>

#include "tlp/merged_config.h"

namespace kelvora::tlp {

// The block ending in its line feed; the empty text when it would hold no
// line. `tlpFile` is the TLP file as TLP names it ("/etc/tlp.conf"), whose
// values need no source.
std::string ChangesBlock(const MergedConfig& before, const MergedConfig& after, std::string_view tlpFile);

}  // namespace kelvora::tlp

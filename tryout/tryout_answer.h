// The try-out's stand-in model: the configuration its service answers,
// made from what the configuration prompt says of the machine and the answers.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::tryout {

// The configuration reply of "tryout": settings made from what `prompt` (a
// configuration prompt) says of the machine and the user's answers. The
// profile and the performance mode set how far AC and battery power lean to
// speed (a demanding use leans AC further, the runtime priority battery),
// which picks the governors, energy-performance policies and platform
// profiles among those the machine offers (none where the prompt says the list
// is unknown) and the PCIe ASPM policy on battery; Wi-Fi power saving on
// battery unless full Wi-Fi was asked for (none without Wi-Fi); USB
// autosuspend unless for gaming; the longevity priority's charge thresholds on
// each battery that takes them; the custom values as given. The description
// names the kind of machine and the answers.
std::string TryOutConfigurationText(std::string_view prompt);

}  // namespace kelvora::tryout

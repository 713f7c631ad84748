// Rule-based TLP settings from the user's answers: the fallback used when the
// AI service's reply holds no usable JSON.
#pragma once

#include "types/types.h"

namespace kelvora::config {

types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences);

// The same settings fitted to what the machine offers: a governor it does not
// offer becomes "powersave" where it offers that, and the longevity priority
// sets charge thresholds on each battery that takes them (start 75 and stop
// 80 percent; a stop level alone where there is no start level; a vendor's
// conservation mode switched on where the stop level is only off or on).
// What is unknown of the machine changes nothing: with nothing known these
// are the settings above.
types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences, const types::PowerFacts& power);

// The answers of the custom-settings questions as the TLP settings they name,
// values as typed (answers under any other key are left out).
types::StringMap CustomTLPSettings(const types::UserPreferences& preferences);
// Whether the custom value of the TLP setting `tlpKey` is a default taken
// with Enter rather than a value the user typed.
bool CustomValueDefaulted(const types::UserPreferences& preferences, std::string_view tlpKey);

}  // namespace kelvora::config

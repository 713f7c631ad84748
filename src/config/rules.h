// Rule-based TLP settings from the user's answers: the fallback used when the
// AI service's reply holds no usable JSON.
#pragma once

#include "types/types.h"

namespace kelvora::config {

types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences);

// The answers of the custom-settings questions as the TLP settings they name,
// values as typed (answers under any other key are left out).
types::StringMap CustomTLPSettings(const types::UserPreferences& preferences);

}  // namespace kelvora::config

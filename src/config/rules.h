// Rule-based TLP settings from the user's answers: the fallback used when the
// AI service's reply holds no usable JSON.
#pragma once

#include "types/types.h"

namespace kelvora::config {

types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences);

}  // namespace kelvora::config

// The preferences questionnaire: five questions about how the machine is used,
// the custom-settings block for the "custom" profile, a summary and a
// confirmation; a refused summary starts the questions again.
#pragma once

#include <span>
#include <string>

#include "types/types.h"
#include "utils/console.h"
#include "utils/error.h"

namespace kelvora::config {

// `governors` are the CPU governors the machine offers (empty: not known):
// the custom governor questions list those of them the apply accepts, and
// take no other; a custom disk APM level is a whole number from 1 to 255. A
// wrong custom value is asked again with the reason.
utils::Result<types::UserPreferences> GatherUserPreferences(utils::Console& console,
                                                            std::span<const std::string> governors = {});

}  // namespace kelvora::config

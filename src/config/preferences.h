// The preferences questionnaire: five questions about how the machine is used,
// the custom-settings block for the "custom" profile, a summary and a
// confirmation; a refused summary starts the questions again.
#pragma once

#include "types/types.h"
#include "utils/console.h"
#include "utils/error.h"

namespace kelvora::config {

utils::Result<types::UserPreferences> GatherUserPreferences(utils::Console& console);

}  // namespace kelvora::config

// The validation every setting must pass before a TLP file is written. It
// belongs to no Manager: the apply, the checker and the restore use it
// directly.
#pragma once

#include <string>

#include "utils/error.h"

namespace kelvora::tlp {

// The validation rule for one setting, as ValidateConfig applies it to each:
// "empty setting key found", "invalid setting key: %s", "TLP_ENABLE must be 0
// or 1, got: %s", "invalid CPU governor: %s", "invalid value for %s: %s". A
// setting's verdict does not depend on the other settings.
utils::Status ValidateSetting(const std::string& key, const std::string& value);

}  // namespace kelvora::tlp

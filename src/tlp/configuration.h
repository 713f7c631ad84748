// The review screen: a generated configuration shown with its settings grouped
// by category, and the question whether to apply it.
#pragma once

#include "types/types.h"
#include "utils/console.h"
#include "utils/error.h"

namespace kelvora::tlp {

class Configuration {
 public:
  explicit Configuration(const types::TLPConfiguration& config) : config_(config) {}

  // Absent error when the user approves; "configuration rejected by user"
  // otherwise.
  utils::Status Present(utils::Console& console) const;

 private:
  const types::TLPConfiguration& config_;
};

}  // namespace kelvora::tlp

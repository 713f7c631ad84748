// Manager is the system's single point of contact with TLP: it reports TLP's
// set-up, installs it, and validates, backs up, writes and applies a
// configuration file. It holds nothing but its logger (component=tlp) and looks
// at the machine afresh on every call.
#pragma once

#include <string>

#include "system/info.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::tlp {

class Manager {
 public:
  // `root` prefixes the configuration file paths; only tests set it.
  Manager(const utils::Logger& logger, std::string root);

  utils::Result<types::TLPStatus> GetStatus(const utils::Context& ctx) const;
  utils::Status Install(const utils::Context& ctx, const system::Info& sysInfo) const;
  utils::Status ApplyConfig(const utils::Context& ctx, const types::TLPConfiguration* config) const;
  utils::Status ValidateConfig(const types::TLPConfiguration* config) const;

  // The steps, public for tests.
  utils::Result<types::StringMap> readConfig(const std::string& configPath) const;
  // Returns the name actually used: `backupPath`, or `backupPath`.1, .2, ...
  // when that name is taken (an existing name is never replaced).
  utils::Result<std::string> backupConfig(const std::string& configPath, const std::string& backupPath) const;
  utils::Status writeConfig(const std::string& configPath, const types::TLPConfiguration& config) const;

 private:
  utils::Logger logger_;
  std::string root_;
};

// The validation rule for one setting, as ValidateConfig applies it to each:
// "empty setting key found", "invalid setting key: %s", "TLP_ENABLE must be 0
// or 1, got: %s", "invalid CPU governor: %s", "invalid value for %s: %s". A
// setting's verdict does not depend on the other settings.
utils::Status ValidateSetting(const std::string& key, const std::string& value);

Manager NewManager(const utils::Logger& logger, std::string root = "");

}  // namespace kelvora::tlp

// Machines of the fixture table (support/machines.h), each with a sandbox of
// its own, for tests that need more than the one machine of EndToEnd: a plan
// made on one machine and applied on another, a playbook run against
// several.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/sandbox/machine.h"
#include "support/sandbox/sandbox.h"

namespace kelvora::e2e {

struct FixtureHost {
  std::unique_ptr<Machine> machine;
  std::optional<Sandbox> sandbox;
};

// The fixture machine `name` ("IntelLaptop", "Desktop", ...) with `options`
// for the rest (the TLP release, its file), and its sandbox. Sandbox::Make's
// error when the sandbox cannot be made.
utils::Result<FixtureHost> MakeFixtureHost(const Programs& programs, const std::string& name,
                                           MachineOptions options = {});

}  // namespace kelvora::e2e

/*
 * Builds a named fixture machine and a sandbox over its layer, and hands both back together in one
 * FixtureHost.
 */
#include "support/e2e/hosts.h"

#include "support/machines.h"

namespace kelvora::e2e {

utils::Result<FixtureHost> MakeFixtureHost(const Programs& programs, const std::string& name,
                                           MachineOptions options) {
  FixtureHost host;
  options.fixtureInventory = false;
  host.machine = std::make_unique<Machine>(programs, options);
  testing::WriteFixtureMachine(testing::FixtureMachineNamed(name), host.machine->Layer());
  auto sandbox = Sandbox::Make(host.machine->Layer(), host.machine->Sandboxing());
  // On this return `host` goes out of scope and its Machine with it, so the caller holds nothing
  // but the error.
  if (!sandbox) return std::unexpected(sandbox.error());
  host.sandbox.emplace(std::move(*sandbox));
  // The run starts from the machine's TLP files alone.
  host.sandbox->RemoveFile("/etc/default/tlp");
  return host;
}

}  // namespace kelvora::e2e

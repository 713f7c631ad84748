// Helpers of the fault and secrets tests: shell commands run inside the
// sandbox (to lay small file systems over part of /etc, fill them, look at
// owners and modes), and the stand-in service with hostile scenarios.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/harness.h"
#include "e2e/sandbox.h"

namespace kelvora::e2e {

struct ShellResult {
  Exit exit;
  std::string out;  // standard output and standard error together
};

// Runs `script` with /bin/sh inside the sandbox, as root, with the system's
// own programs on PATH (the sandbox's PATH holds only the stand-ins).
inline ShellResult SandboxShell(const Sandbox& sandbox, const std::string& script) {
  Fd out(::memfd_create("shell", MFD_CLOEXEC));
  SpawnOptions launch;
  launch.argv = {"/bin/sh", "-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + script};
  launch.stdoutFd = out.Get();
  launch.stderrFd = out.Get();
  Child child = sandbox.Spawn(launch);
  ShellResult r;
  r.exit = child.Wait(milliseconds(30000)).value_or(Exit{});
  off_t size = ::lseek(out.Get(), 0, SEEK_END);
  r.out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  if (!r.out.empty() && ::pread(out.Get(), r.out.data(), r.out.size(), 0) < 0) r.out.clear();
  return r;
}

}  // namespace kelvora::e2e

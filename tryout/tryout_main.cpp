// kelvora_tryout: the whole run of Kelvora on this machine's terminal, inside
// the end-to-end sandbox, so that nothing on the machine changes. The machine's
// own inventory (/proc, /sys, /etc/os-release) is read as it is; TLP,
// systemctl and the package managers are stand-ins; the AI service is the
// stand-in service on the sandbox's own loopback; every file written under
// /etc lands in the sandbox's throwaway layer.
//
//   kelvora_tryout [--tlp-missing]
//     --tlp-missing   the stand-in TLP is not installed, so the run offers to
//                     install it (with a stand-in package manager)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/sandbox/machine.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/service.h"

namespace {

using namespace kelvora::e2e;

const char* banner =
    "\n"
    "  ============================================================\n"
    "  KELVORA TRY-OUT: nothing on this machine changes.\n"
    "  ============================================================\n"
    "  Kelvora runs for real, but in a private sandbox:\n"
    "   - it reads this machine's own inventory (/proc, /sys, /etc/os-release);\n"
    "   - `tlp`, `systemctl` and the package managers are stand-ins that only\n"
    "     record what they are asked;\n"
    "   - the AI service is a stand-in on a private loopback network, with a\n"
    "     test certificate that only the sandbox trusts; nothing leaves this\n"
    "     machine;\n"
    "   - every file Kelvora writes under /etc (the TLP file, its backup) lands\n"
    "     in a throwaway layer that vanishes when the try-out ends; the real\n"
    "     /etc is never written.\n"
    "\n"
    "  Pick any provider (1 to 4). Type any made-up API key, such as\n"
    "  try-out-key (not a real one). For choice 4 use the endpoint\n"
    "    https://llm.internal.test:8443/v1/chat/completions\n"
    "  and any model name. Ctrl-C is handled by Kelvora as in a real run.\n"
    "  ============================================================\n";

int usage() {
  std::cerr << "usage: kelvora_tryout [--tlp-missing]\n";
  return 2;
}

// A sample TLP file, for a machine that has none, so the run shows its backup.
const char* sampleTLPConf =
    "# TLP settings of the try-out sandbox (this machine has no TLP file)\n"
    "TLP_ENABLE=1\n";

}  // namespace

int main(int argc, char** argv) {
  bool tlpMissing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tlp-missing") == 0) {
      tlpMissing = true;
    } else {
      return usage();
    }
  }
  std::cout << banner << std::flush;
  if (::geteuid() != 0) {
    std::cerr << "kelvora_tryout: the sandbox's private namespaces need root; run it with sudo\n";
    return 1;
  }

  Programs programs = BuiltPrograms();
  MachineOptions options;
  options.fixtureInventory = false;
  options.tlpInstalled = !tlpMissing;
  std::error_code ec;
  bool hasTLPFile = std::filesystem::exists("/etc/tlp.conf", ec) || std::filesystem::exists("/etc/default/tlp", ec);
  // The machine's own TLP file, when there is one, is read through the
  // sandbox's layer; a write replaces it there only.
  options.tlpConf = hasTLPFile ? std::nullopt : std::optional<std::string>(sampleTLPConf);

  HostSnapshot before;
  int status = 1;
  {
    Machine machine(programs, options);
    SandboxOptions sandboxing;
    sandboxing.machineTLPFiles = hasTLPFile;
    auto sandbox = Sandbox::Make(machine.Layer(), sandboxing);
    if (!sandbox) {
      std::cerr << "kelvora_tryout: cannot make the sandbox: " << sandbox.error().Text() << "\n";
      if (Sandbox::Unsupported(sandbox.error())) {
        std::cerr << "(this needs Linux mount and network namespaces and an overlay of /etc)\n";
      }
      return 1;
    }
    Service service(*sandbox, machine, "good");
    if (!service.Ready()) {
      std::cerr << "kelvora_tryout: the stand-in AI service did not start:\n" << service.Log();
      return 1;
    }

    // Ctrl-C belongs to Kelvora now; the try-out stays to clean up.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    SpawnOptions launch;
    launch.argv = {programs.kelvora};
    launch.stdinFd = 0;
    launch.stdoutFd = 1;
    launch.stderrFd = 2;
    if (const char* term = std::getenv("TERM")) launch.env.push_back(std::string("TERM=") + term);
    Child kelvora = sandbox->Spawn(launch);
    std::optional<Exit> end;
    while (!(end = kelvora.Wait(milliseconds(3600 * 1000)))) {
    }
    status = end->exited ? end->code : 128 + end->code;

    std::cout << "\n  ============================================================\n"
              << "  TRY-OUT SUMMARY\n"
              << "  ============================================================\n"
              << "  Kelvora ended with " << end->Describe() << ".\n"
              << "  Commands it ran (all stand-ins):\n";
    auto calls = machine.Calls();
    if (calls.empty()) std::cout << "    (none)\n";
    for (const auto& call : calls) std::cout << "    " << call << "\n";
    auto requests = service.Requests();
    std::cout << "  Requests the stand-in AI service received: " << requests.size() << ", on "
              << service.Connections() << " connection(s)\n";
    for (const auto& r : requests) std::cout << "    " << r.Method << " " << r.Path << " (" << r.Body.size() << " bytes)\n";
    for (const char* dir : {"/etc", "/etc/default"}) {
      for (const auto& name : sandbox->ListDir(dir).value_or(std::vector<std::string>{})) {
        if (!name.starts_with("tlp")) continue;
        std::string path = std::string(dir) + "/" + name;
        auto text = sandbox->ReadFile(path);
        std::cout << "  In the sandbox: " << path << " (" << (text ? text->size() : 0) << " bytes)\n";
      }
    }
    if (auto written = sandbox->ReadFile("/etc/tlp.conf"); written && status == 0) {
      std::cout << "  ---- /etc/tlp.conf as written in the sandbox ----\n" << *written;
    }
  }
  HostSnapshot after;
  std::string changes = after.ChangesSince(before);
  if (changes.empty()) {
    std::cout << "  ============================================================\n"
              << "  The sandbox is gone. This machine's TLP files and /etc/hosts are\n"
              << "  exactly as they were before the try-out.\n"
              << "  ============================================================\n";
  } else {
    std::cout << "  These files of the machine changed while the try-out ran: " << changes << "\n";
  }
  return status;
}

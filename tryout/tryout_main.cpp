// kelvora_tryout: the whole run of Kelvora on this machine's terminal, inside
// the end-to-end sandbox, so that nothing on the machine changes. The machine's
// own inventory (/proc, /sys, /etc/os-release) is read as it is; TLP,
// systemctl and the package managers are stand-ins; the AI service is the
// stand-in service on the sandbox's own loopback, which answers after about
// 1.5 s with settings made from the answers given; every file written under
// /etc lands in the sandbox's throwaway layer.
//
//   kelvora_tryout [--tlp-missing] [--local] [--restore] [--tlp-share DIR]
//                  [-- KELVORA_OPTION...]
//     --tlp-missing   the stand-in TLP is not installed, so the run offers to
//                     install it (with a stand-in package manager)
//     --local         the AI service is a stand-in local model server, as
//                     Ollama would be: plain http on localhost:11434, no key,
//                     a thinking model that takes a few seconds
//     --restore       `kelvora --restore` instead of a run: the sandbox holds
//                     a backup of its TLP file, named as a run names its
//                     backups and dated an hour ago, for it to put back
//     --tlp-share DIR a real TLP release's /usr/share/tlp (its defaults.conf
//                     and rename.conf), read by the stand-in TLP
//     -- ...          the rest is passed on to kelvora (--dry-run,
//                     --key-file FILE, --model NAME, ...); so are the API
//                     key variables that are set
// The stand-ins of the installation's steps and of `tlp start` take a second
// each, as the real ones take a while, so that the waiting line shows.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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
    "     record what they are asked (the installation's steps and `tlp start`\n"
    "     take a second each, as the real ones take a while);\n"
    "   - the AI service is a stand-in on a private loopback network, with a\n"
    "     test certificate that only the sandbox trusts; nothing leaves this\n"
    "     machine. It takes about 1.5 s to answer, as a real one takes a\n"
    "     while, and its settings follow the answers you give;\n"
    "   - every file Kelvora writes under /etc (the TLP file, its backup) lands\n"
    "     in a throwaway layer that vanishes when the try-out ends; the real\n"
    "     /etc is never written.\n"
    "\n";

const char* runHelp =
    "  Pick any provider (1 to 4). Type any made-up API key, such as\n"
    "  try-out-key (not a real one). For choice 4 use the endpoint\n"
    "    https://llm.internal.test:8443/v1/chat/completions\n"
    "  and any model name. Ctrl-C is handled by Kelvora as in a real run.\n"
    "  Afterwards, scripts/try.sh --restore shows how a backup is put back.\n"
    "  ============================================================\n";

const char* restoreHelp =
    "  This try-out runs `kelvora --restore`, which puts a backup of the TLP\n"
    "  file back in place. The sandbox holds one, as an earlier run would\n"
    "  have left it:\n"
    "    BACKUP\n"
    "  (an older TLP file, dated an hour ago). Kelvora lists the backups\n"
    "  beside the TLP file, newest first (Enter takes the newest), shows what\n"
    "  changes and asks before it writes; then it keeps the current file as a\n"
    "  backup of its own and runs `tlp start` (a stand-in).\n"
    "  ============================================================\n";

const char* localHelp =
    "  The AI service is a stand-in local model server, as Ollama would run on\n"
    "  this machine: plain http on localhost, no API key, a thinking model that\n"
    "  takes a few seconds. Choose 4 (Custom), give the endpoint as Ollama's\n"
    "  documentation writes it:\n"
    "    http://localhost:11434/v1\n"
    "  any model name (such as qwen3:8b), and press Enter at the key prompt.\n"
    "  Ctrl-C is handled by Kelvora as in a real run.\n"
    "  ============================================================\n";

int usage() {
  std::cerr << "usage: kelvora_tryout [--tlp-missing] [--local] [--restore] [--tlp-share DIR] [-- KELVORA_OPTION...]\n";
  return 2;
}

// The variables an API key comes in, passed on to kelvora when set.
constexpr const char* keyVariables[] = {"KELVORA_API_KEY", "GROQ_API_KEY", "OPENROUTER_API_KEY", "GEMINI_API_KEY",
                                        "GOOGLE_API_KEY"};

// A sample TLP file, for a machine that has none, so the run shows its backup.
const char* sampleTLPConf =
    "# TLP settings of the try-out sandbox (this machine has no TLP file)\n"
    "TLP_ENABLE=1\n";

// The backup --restore finds: the TLP file of an earlier run.
const char* earlierTLPConf =
    "# TLP settings written by an earlier Kelvora run\n"
    "TLP_ENABLE=1\n"
    "CPU_SCALING_GOVERNOR_ON_AC=performance\n"
    "CPU_SCALING_GOVERNOR_ON_BAT=powersave\n"
    "WIFI_PWR_ON_AC=off\n"
    "WIFI_PWR_ON_BAT=on\n"
    "USB_AUTOSUSPEND=1\n";

// The stand-ins answer at once, but a real installation and `tlp start` take
// a while, and Kelvora shows a waiting line meanwhile. The stand-in at `rel`
// below the layer is wrapped so that its calls whose first argument is one
// of `verbs` ("start|install") take a second more here too; the stand-in
// itself moves to at-once/ and records each call as before.
void takeAMoment(const Machine& machine, const std::string& rel, const std::string& verbs) {
  namespace fs = std::filesystem;
  const std::string path = machine.Path(rel);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  const std::string original = machine.Path("at-once/" + rel);
  fs::create_directories(fs::path(original).parent_path());
  fs::rename(path, original);
  const char* sleep = fs::exists("/bin/sleep", ec) ? "/bin/sleep" : "/usr/bin/sleep";
  // The call is recorded first, so that one interrupted meanwhile is listed.
  kelvora::testing::WriteStandInCommand(fs::path(path).parent_path(), fs::path(path).filename().string(),
                                        "'" + original + "' \"$@\"\nstatus=$?\ncase \"$1\" in " + verbs + ") " +
                                            sleep + " 1 ;; esac\nexit $status");
}

}  // namespace

int main(int argc, char** argv) {
  bool tlpMissing = false;
  bool restore = false;
  bool local = false;
  std::string tlpShare;
  std::vector<std::string> kelvoraOptions;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      kelvoraOptions.assign(argv + i + 1, argv + argc);
      break;
    }
    if (std::strcmp(argv[i], "--tlp-share") == 0 && i + 1 < argc) {
      tlpShare = argv[++i];
    } else if (std::strcmp(argv[i], "--tlp-missing") == 0) {
      tlpMissing = true;
    } else if (std::strcmp(argv[i], "--local") == 0) {
      local = true;
    } else if (std::strcmp(argv[i], "--restore") == 0) {
      restore = true;
    } else {
      return usage();
    }
  }
  if (restore && (tlpMissing || local)) return usage();

  std::error_code ec;
  // The TLP file the sandbox shows: the machine's own when it has one (as
  // Kelvora picks it), else the sample.
  const bool hasTLPConf = std::filesystem::exists("/etc/tlp.conf", ec);
  const bool hasTLPFile = hasTLPConf || std::filesystem::exists("/etc/default/tlp", ec);
  const std::string tlpFile = hasTLPFile && !hasTLPConf ? "/etc/default/tlp" : "/etc/tlp.conf";
  // Named as a run names the backup it makes: "<file>.backup.<unix seconds>".
  const std::string backup = tlpFile + ".backup." + std::to_string(std::time(nullptr) - 3600);

  std::cout << banner;
  if (restore) {
    std::string help = restoreHelp;
    help.replace(help.find("BACKUP"), 6, backup);
    std::cout << help;
  } else {
    std::cout << (local ? localHelp : runHelp);
  }
  std::cout << std::flush;
  if (::geteuid() != 0) {
    std::cerr << "kelvora_tryout: the sandbox's private namespaces need root; run it with sudo\n";
    return 1;
  }

  Programs programs = BuiltPrograms();
  MachineOptions options;
  options.fixtureInventory = false;
  options.tlpInstalled = !tlpMissing;
  // The machine's own TLP file, when there is one, is read through the
  // sandbox's layer; a write replaces it there only.
  options.tlpConf = hasTLPFile ? std::nullopt : std::optional<std::string>(sampleTLPConf);

  HostSnapshot before;
  int status = 1;
  {
    Machine machine(programs, options);
    if (restore) machine.WriteLayerFile(backup.substr(1), earlierTLPConf);
    // The release's own defaults, as TLP reads them beside the files of /etc.
    for (const char* name : {"defaults.conf", "rename.conf"}) {
      std::ifstream in(tlpShare + "/" + name);
      if (tlpShare.empty() || !in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      machine.WriteLayerFile(std::string("usr/share/tlp/") + name, text.str());
    }
    // `tlp` is put on PATH by the installation, as a copy of pkg/tlp.
    for (const char* rel : {"pkg/tlp", "bin/tlp"}) takeAMoment(machine, rel, "start");
    for (const char* manager : {"apt", "dnf", "yum", "zypper", "pacman", "apk"}) {
      takeAMoment(machine, std::string("bin/") + manager, "update|install|-S|add");
    }
    takeAMoment(machine, "bin/systemctl", "enable|start|mask");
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
    // Not needed by the restore, which asks no service, but the summary
    // shows that it received nothing.
    ServiceOptions serving;
    serving.scenario = "tryout";
    if (local) {
      serving.scenario = "tryout-local";
      serving.listen = {"127.0.0.1:11434"};
      serving.tls = false;
    }
    Service service(*sandbox, machine, serving);
    if (!service.Ready()) {
      std::cerr << "kelvora_tryout: the stand-in AI service did not start:\n" << service.Log();
      return 1;
    }

    // Ctrl-C belongs to Kelvora now; the try-out stays to clean up.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    SpawnOptions launch;
    launch.argv = {programs.kelvora};
    if (restore) launch.argv.push_back("--restore");
    launch.argv.insert(launch.argv.end(), kelvoraOptions.begin(), kelvoraOptions.end());
    for (const char* name : keyVariables) {
      if (const char* value = std::getenv(name)) launch.env.push_back(std::string(name) + "=" + value);
    }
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
    // A run writes /etc/tlp.conf for TLP 1.10 (the stand-in's release) even
    // where the machine keeps /etc/default/tlp; a restore writes the file of
    // its backup.
    std::string written = tlpFile;
    if (!restore) written = sandbox->ReadFile("/etc/tlp.conf") ? "/etc/tlp.conf" : "/etc/default/tlp";
    if (auto text = sandbox->ReadFile(written); text && status == 0) {
      std::cout << "  ---- " << written << " as the sandbox holds it now ----\n" << *text;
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

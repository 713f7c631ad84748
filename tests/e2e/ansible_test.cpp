// The Ansible role of contrib/ansible, run by Debian's ansible-core against
// three sandboxed hosts, each a fixture machine with its own /etc, /sys and
// TLP release, reached over ssh: Debian's sshd runs inside each sandbox on
// that sandbox's own loopback, and the controller's ssh reaches it through a
// relay into the sandbox's network namespace (nothing else reaches it).
//   laptop   the intel_pstate laptop with TLP 1.10.2, which does not offer
//            the plan's ondemand governor
//   desktop  the acpi-cpufreq desktop with TLP 1.6.1
//   nvme     the NVMe desktop with TLP 1.8.0, whose TLP does not use one of
//            the plan's settings (a later file sets it otherwise)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/hosts.h"
#include "support/forked.h"
#include "support/test_support.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string plan = R"({
  "kelvora_plan": 1,
  "description": "One configuration for the fleet",
  "settings": {"TLP_ENABLE": "1", "CPU_SCALING_GOVERNOR_ON_AC": "ondemand",
               "CPU_SCALING_GOVERNOR_ON_BAT": "powersave", "USB_AUTOSUSPEND": "1"},
  "rationale": {"CPU_SCALING_GOVERNOR_ON_AC": "Scale with the load on AC"},
  "warnings": []
}
)";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs a program of this machine (the controller's side), its standard
// output and error into `outPath`, and waits for it.
testing::Exit RunOnController(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& outPath) {
  auto forked = testing::Forked::Start([&](utils::Fd&) -> int {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) return 126;
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    return 127;
  });
  if (!forked) return {};
  return forked->Wait().exit;
}

// What the default callback printed for one task: host -> "ok", "changed",
// "fatal", "skipping"; and each host's line of the recap.
struct PlaybookRun {
  testing::Exit exit;
  std::string out;
  std::map<std::string, std::map<std::string, std::string>> tasks;  // task -> host -> status
  std::map<std::string, std::map<std::string, int>> recap;          // host -> count name -> count
};

PlaybookRun ParsePlaybookOutput(std::string out) {
  PlaybookRun run;
  run.out = std::move(out);
  static const std::regex task(R"(^TASK \[(.*)\] \**$)");
  static const std::regex status(R"(^(ok|changed|fatal|skipping): \[([a-z]+)\])");
  static const std::regex recapLine(R"(^([a-z]+) +: (.*)$)");
  static const std::regex count(R"(([a-z]+)=([0-9]+))");
  std::string current;
  bool inRecap = false;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.starts_with("PLAY RECAP")) {
      inRecap = true;
    } else if (std::regex_match(line, m, task)) {
      current = m[1];
    } else if (inRecap && std::regex_match(line, m, recapLine)) {
      const std::string host = m[1];
      const std::string counts = m[2];
      for (auto it = std::sregex_iterator(counts.begin(), counts.end(), count); it != std::sregex_iterator(); ++it) {
        run.recap[host][(*it)[1]] = std::stoi((*it)[2]);
      }
    } else if (!current.empty() && std::regex_search(line, m, status)) {
      // A loop prints a line per item and then none for the task: the
      // first line of a host stands for it.
      run.tasks[current].emplace(m[2], m[1]);
    }
  }
  return run;
}

class Ansible : public EndToEnd {
 protected:
  struct SSHHost {
    std::string name;
    FixtureHost host;
    Child sshd;  // ended before its sandbox
  };

  void SetUp() override {
    host_ = std::make_unique<HostSnapshot>();
    programs_ = BuiltPrograms();
    for (const char* tool : {"/usr/bin/ansible-playbook", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      ASSERT_TRUE(executable(tool)) << tool << " is missing: scripts/deps.sh --test installs ansible-core and "
                                               "openssh-server";
    }
    // The controller's key, which every host takes.
    ASSERT_TRUE(RunOnController({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "controller", "-f",
                                 controller_.Path("id_ed25519")},
                                {}, controller_.Path("keygen.log"))
                    .Success())
        << testing::ReadFileOrEmpty(controller_.Path("keygen.log"));

    MachineOptions laptop, desktop, nvme;
    desktop.tlpRelease = "1.6.1";
    desktop.tlpFuncBase = true;
    nvme.tlpRelease = "1.8.0";
    for (auto [name, fixture, options] :
         {std::tuple{"laptop", "IntelLaptop", laptop}, std::tuple{"desktop", "Desktop", desktop},
          std::tuple{"nvme", "NVMeDesktop", nvme}}) {
      auto made = MakeFixtureHost(programs_, fixture, options);
      if (!made && Sandbox::Unsupported(made.error())) GTEST_SKIP() << made.error().Text();
      ASSERT_TRUE(made) << made.error().Text();
      hosts_.push_back({name, std::move(*made), {}});
      ASSERT_NO_FATAL_FAILURE(StartSSHD(hosts_.back()));
    }
    // What TLP uses on the NVMe desktop: a later file sets USB autosuspend
    // otherwise.
    Named("nvme").host.machine->WriteLayerFile("tlp-stat-extra",
                                               "/etc/tlp.d/99-site.conf L0001: USB_AUTOSUSPEND=\"0\"\n");
    testing::WriteWholeFile(controller_.Path("plan.json"), plan, 0600);
    WriteControllerFiles();
  }

  void TearDown() override {
    hosts_.clear();
    EndToEnd::TearDown();
  }

  SSHHost& Named(const std::string& name) {
    for (SSHHost& h : hosts_) {
      if (h.name == name) return h;
    }
    throw std::runtime_error("no host " + name);
  }

  // sshd inside the host's sandbox, listening on its loopback alone, taking
  // the controller's key for root; its files live in the host's layer.
  void StartSSHD(SSHHost& h) {
    const Machine& machine = *h.host.machine;
    const std::string dir = machine.Path("ssh");
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(RunOnController({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"}, {},
                                machine.Path("keygen.log"))
                    .Success())
        << testing::ReadFileOrEmpty(machine.Path("keygen.log"));
    testing::WriteWholeFile(dir + "/authorized_keys", testing::ReadWholeFile(controller_.Path("id_ed25519.pub")),
                            0600);
    testing::WriteWholeFile(dir + "/sshd_config",
                            "ListenAddress 127.0.0.1:22\n"
                            "HostKey " + dir + "/host_key\n"
                            "AuthorizedKeysFile " + dir + "/authorized_keys\n"
                            "PidFile none\n"
                            "UsePAM no\n"
                            "PermitRootLogin prohibit-password\n"
                            "PasswordAuthentication no\n"
                            "KbdInteractiveAuthentication no\n"
                            // The layer lies below /tmp, whose mode sshd's
                            // strict checks would refuse.
                            "StrictModes no\n"
                            "PrintMotd no\n"
                            "PrintLastLog no\n"
                            "PermitTTY no\n"
                            "UseDNS no\n"
                            "Subsystem sftp internal-sftp\n",
                            0600);
    // sshd's privilege separation directory, in the sandbox's own /run.
    ShellResult made = SandboxShell(*h.host.sandbox, "mkdir -p -m 0755 /run/sshd");
    ASSERT_TRUE(made.exit.Success()) << made.out;

    const std::string log = machine.Path("sshd.log");
    utils::Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    SpawnOptions launch;
    launch.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
    launch.stdoutFd = out.Get();
    launch.stderrFd = out.Get();
    launch.ownProcessGroup = true;
    h.sshd = h.host.sandbox->Spawn(launch);
    ASSERT_TRUE(WaitUntil(
        [&] { return testing::ReadFileOrEmpty(log).find("Server listening on 127.0.0.1 port 22") != std::string::npos; },
        milliseconds(20000)))
        << h.name << "'s sshd did not come up:\n" << testing::ReadFileOrEmpty(log);
  }

  void WriteControllerFiles() {
    nlohmann::json hosts = nlohmann::json::object();
    for (const SSHHost& h : hosts_) {
      const std::string netns = "/proc/" + std::to_string(h.sshd.Pid()) + "/ns/net";
      hosts[h.name] = {
          {"ansible_host", "127.0.0.1"},
          {"ansible_port", 22},
          {"ansible_user", "root"},
          {"ansible_ssh_private_key_file", controller_.Path("id_ed25519")},
          {"ansible_ssh_common_args",
           std::string("-o ProxyCommand=\"") + KELVORA_NETNS_RELAY + " " + netns + " %h %p\""},
          // Its commands, as the sandbox's programs find them.
          {"kelvora_environment", {{"PATH", h.host.sandbox->BinDir()}}},
      };
    }
    testing::WriteWholeFile(controller_.Path("inventory.json"),
                            nlohmann::json{{"all", {{"hosts", hosts}}}}.dump(2), 0600);
    testing::WriteWholeFile(controller_.Path("site.yml"),
                            "- hosts: all\n"
                            "  gather_facts: false\n"
                            "  vars:\n"
                            "    kelvora_plan_file: " + controller_.Path("plan.json") + "\n"
                            "    kelvora_command: " + programs_.kelvora + "\n"
                            "  roles:\n"
                            "    - kelvora\n"
                            "  post_tasks:\n"
                            "    - name: Go on after Kelvora\n"
                            "      ansible.builtin.debug:\n"
                            "        msg: \"{{ inventory_hostname }} goes on\"\n",
                            0600);
    testing::WriteWholeFile(controller_.Path("ansible.cfg"),
                            "[defaults]\n"
                            "roles_path = " KELVORA_ANSIBLE_ROLES "\n"
                            "host_key_checking = False\n"
                            "remote_tmp = /run/ansible-tmp\n"
                            "local_tmp = " + controller_.Path("local") + "\n"
                            "interpreter_python = /usr/bin/python3\n"
                            "retry_files_enabled = False\n"
                            "forks = 3\n"
                            "timeout = 60\n"
                            "[ssh_connection]\n"
                            "ssh_args = -F /dev/null -o ControlMaster=no -o UserKnownHostsFile=/dev/null "
                            "-o StrictHostKeyChecking=no -o LogLevel=ERROR -o RequestTTY=no\n"
                            "usetty = False\n"
                            "pipelining = True\n",
                            0600);
  }

  PlaybookRun Play(const std::string& name) {
    const std::string out = controller_.Path(name + ".log");
    testing::Exit exit = RunOnController(
        {"/usr/bin/timeout", "240", "/usr/bin/ansible-playbook", "-i", controller_.Path("inventory.json"),
         controller_.Path("site.yml")},
        {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + controller_.Root(), "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
         "ANSIBLE_CONFIG=" + controller_.Path("ansible.cfg"), "ANSIBLE_HOME=" + controller_.Path("home"),
         "ANSIBLE_NOCOLOR=1"},
        out);
    PlaybookRun run = ParsePlaybookOutput(testing::ReadFileOrEmpty(out));
    run.exit = exit;
    return run;
  }

  testing::TempDir controller_;
  std::vector<SSHHost> hosts_;
};

const char* const reportTask = "kelvora : Report what Kelvora changed";
const char* const failTask = "kelvora : Fail when the run failed";
const char* const goOnTask = "Go on after Kelvora";

TEST_F(Ansible, ARoleRunChangesEachHostThenFindsNothingToChangeAndAFailingHostFailsAlone) {
  PlaybookRun first = Play("first");
  // A failed host makes ansible-playbook end with status 2.
  EXPECT_EQ(first.exit.Describe(), "exit status 2") << first.out;
  using Status = std::map<std::string, std::string>;
  EXPECT_EQ(first.tasks[reportTask], (Status{{"laptop", "changed"}, {"desktop", "changed"}, {"nvme", "changed"}}))
      << first.out;
  EXPECT_EQ(first.tasks[failTask], (Status{{"laptop", "skipping"}, {"desktop", "skipping"}, {"nvme", "fatal"}}))
      << first.out;
  EXPECT_EQ(first.tasks[goOnTask], (Status{{"laptop", "ok"}, {"desktop", "ok"}})) << first.out;
  EXPECT_EQ(first.recap["laptop"]["failed"], 0) << first.out;
  EXPECT_EQ(first.recap["desktop"]["failed"], 0) << first.out;
  EXPECT_EQ(first.recap["nvme"]["failed"], 1) << first.out;
  // The governor the laptop does not offer is left out there alone.
  EXPECT_THAT(first.out, HasSubstr("ok: [laptop] => (item=CPU_SCALING_GOVERNOR_ON_AC) => {\n"
                                   "    \"msg\": \"CPU_SCALING_GOVERNOR_ON_AC=ondemand left out: this machine offers: "
                                   "performance powersave\"\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("[desktop] => (item=CPU_SCALING_GOVERNOR_ON_AC)")));
  EXPECT_THAT(first.out, Not(HasSubstr("[nvme] => (item=CPU_SCALING_GOVERNOR_ON_AC)")));
  EXPECT_THAT(first.out, HasSubstr("fatal: [nvme]: FAILED! => {\"changed\": false, \"msg\": \"failed to apply "
                                   "configuration: TLP does not use 1 of the approved settings\"}"));
  EXPECT_THAT(first.out, HasSubstr("\"msg\": \"USB_AUTOSUSPEND: approved 1, TLP uses 0 (/etc/tlp.d/99-site.conf "
                                   "L0001)\""));

  // Each host's own file: ondemand written where it is offered, the laptop's
  // own governor on AC kept in its place.
  auto file = [&](const std::string& name) {
    return ParseWrittenFile(Named(name).host.sandbox->ReadFile("/etc/tlp.conf").value_or(""));
  };
  EXPECT_EQ(file("laptop").settings["CPU_SCALING_GOVERNOR_ON_AC"], "performance");
  EXPECT_EQ(file("desktop").settings["CPU_SCALING_GOVERNOR_ON_AC"], "ondemand");
  EXPECT_EQ(file("desktop").settings["USB_AUTOSUSPEND"], "1");
  for (SSHHost& h : hosts_) {
    SCOPED_TRACE(h.name);
    EXPECT_THAT(h.host.machine->Calls(), ::testing::Contains("tlp start"));
    ShellResult mode = SandboxShell(*h.host.sandbox, "stat -c '%a %U' /etc/kelvora/plan.json");
    EXPECT_EQ(mode.out, "600 root\n");
    h.host.machine->ClearCalls();
  }

  PlaybookRun second = Play("second");
  EXPECT_EQ(second.exit.Describe(), "exit status 2") << second.out;
  EXPECT_EQ(second.tasks[reportTask], (Status{{"laptop", "ok"}, {"desktop", "ok"}, {"nvme", "ok"}})) << second.out;
  EXPECT_EQ(second.tasks[failTask], (Status{{"laptop", "skipping"}, {"desktop", "skipping"}, {"nvme", "fatal"}}))
      << second.out;
  for (const char* name : {"laptop", "desktop"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(second.recap[name]["changed"], 0) << second.out;
    EXPECT_EQ(second.recap[name]["failed"], 0) << second.out;
    EXPECT_THAT(Named(name).host.machine->Calls(), Not(::testing::Contains("tlp start")));
    std::vector<std::string> backups;
    for (const std::string& entry : Named(name).host.sandbox->ListDir("/etc").value_or(std::vector<std::string>{})) {
      if (entry.starts_with("tlp.conf.backup.")) backups.push_back(entry);
    }
    EXPECT_EQ(backups.size(), 1u) << ::testing::PrintToString(backups);
  }
  EXPECT_EQ(second.recap["nvme"]["failed"], 1) << second.out;
}

}  // namespace
}  // namespace kelvora::e2e

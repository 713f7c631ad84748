// A whole run reads TLP's files once: strace follows the real binary through
// a run on a machine with TLP 1.10's own files (its defaults and rename
// table, a drop-in, a hand-kept /etc/tlp.conf), and each of them is opened
// once before the backup of /etc/tlp.conf, which holds the file's bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "tlp/tlp_reference.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;

const std::string handKept =
    "# kept by hand\n"
    "CPU_SCALING_GOVERNOR_ON_AC=powersave\n"
    "USB_DENYLIST=\"1111:2222\"\n";
const std::string dropIn = "STOP_CHARGE_THRESH_BAT0=90\n";

// Where the trace is written, inside the sandbox.
constexpr const char* tracePath = "/run/kelvora.trace";

// Whether `path` is one of TLP's configuration files.
bool isTLPFile(const std::string& path) {
  return path == "/etc/tlp.conf" || path == "/etc/default/tlp" ||
         ((path.starts_with("/etc/tlp.d/") || path.starts_with("/usr/share/tlp/")) && path.ends_with(".conf"));
}

// What `strace -f` saw of Kelvora's own process and threads (not of the
// programs it runs, which exec): how often each of TLP's files was opened
// before the first system call naming a backup of /etc/tlp.conf, and whether
// there was one.
struct Opens {
  std::map<std::string, int> beforeBackup;
  bool backup = false;
};
Opens opensBeforeBackup(const std::string& trace) {
  const std::regex line(R"(^(\d+) +(.*)$)");
  const std::regex open(R"(\bopen(at2?)?\((AT_FDCWD, )?"([^"]*)\")");
  // The programs Kelvora runs: every process but the first that execs.
  std::set<std::string> programs;
  std::string first;
  std::istringstream in(trace);
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    if (first.empty()) first = m[1];
    if (m[1] != first && m[2].str().starts_with("execve(")) programs.insert(m[1]);
    calls.emplace_back(m[1], m[2]);
  }
  Opens opens;
  for (const auto& [pid, call] : calls) {
    if (programs.contains(pid)) continue;
    if (call.find("/etc/tlp.conf.backup.") != std::string::npos) {
      opens.backup = true;
      break;
    }
    std::smatch m;
    if (std::regex_search(call, m, open) && isTLPFile(m[3])) ++opens.beforeBackup[m[3]];
  }
  return opens;
}

class ReadOnce : public EndToEnd {
 protected:
  void SetUp() override {
    if (!tlp::testutil::LoadTLPReference("1.10")) GTEST_FAIL();
    EndToEnd::SetUp();
  }
  MachineOptions Options() const override {
    MachineOptions options = RealTLPOptions("1.10");
    options.tlpConf = handKept;
    options.tlpDropIns["10-custom.conf"] = dropIn;
    return options;
  }
};

TEST_F(ReadOnce, ARunOpensEachTLPFileOnceBeforeTheBackup) {
  StartService("good");
  Answers answers;
  answers.review = "\ny";  // the hand-kept settings kept, then approved
  // LeakSanitizer cannot run under ptrace; the sanitizers' other checks
  // stay on.
  std::vector<std::string> env;
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  }
  Session session(*sandbox_,
                  {"/usr/bin/strace", "-f", "-qq", "-o", tracePath, "-e",
                   "trace=open,openat,openat2,creat,link,linkat,rename,renameat,renameat2,execve", programs_.kelvora},
                  Session::Mode::Pipes, answers.Text(), true, env);
  RunResult r = Finish(session);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("TLP now uses all "));

  const Opens opens = opensBeforeBackup(sandbox_->ReadFile(tracePath).value_or(""));
  ASSERT_TRUE(opens.backup) << "no backup of /etc/tlp.conf in the trace";
  const std::map<std::string, int> once = {{"/etc/tlp.conf", 1},
                                           {"/etc/tlp.d/10-custom.conf", 1},
                                           {"/usr/share/tlp/defaults.conf", 1},
                                           {"/usr/share/tlp/rename.conf", 1}};
  EXPECT_EQ(opens.beforeBackup, once);

  // The backup is the file's bytes.
  std::vector<std::string> backups;
  for (const std::string& name : TLPEntries()) {
    if (name.starts_with("tlp.conf.backup.")) backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(EtcFile(backups[0]), handKept);
}

}  // namespace
}  // namespace kelvora::e2e

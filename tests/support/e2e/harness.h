// The GoogleTest side of the end-to-end runs: a fixture that makes a fresh
// fixture machine and sandbox for every test, runs the real binary in it, and
// checks afterwards that the machine's own TLP files and /etc/hosts are exactly
// as they were.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/sandbox/machine.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/service.h"
#include "utils/time_limit.h"

namespace kelvora::e2e {

using testing::LogLines;
using testing::LogsIn;
using testing::RecordedRequest;

// One finished run of the binary.
struct RunResult {
  Exit exit;
  std::string out;
  std::string err;
  // From its start to its end, by the monotonic clock.
  milliseconds elapsed{0};
  // The wall clock's seconds about its start and end, as the time in the
  // names it gives its files is written.
  long long startedUnix = 0;
  long long endedUnix = 0;
};

// A test of one of the binary's time limits runs twice, with the same checks:
// against a short limit, in the instantiation ShortLimit, and against the real
// one in the instantiation RealLimit, whose tests carry the ctest label slow
// (tests/CMakeLists.txt).
enum class LimitRun { Short, Real };
void PrintTo(LimitRun run, std::ostream* os);

// A limit as the binary's texts name it: "120s" (whole seconds).
std::string LimitText(milliseconds limit);

// The value of the "error" attribute of the last "Application failed" line
// among a run's standard output.
std::string FailureText(const std::string& out);

// The TLP file as written: its comment header and its KEY=VALUE lines.
struct WrittenFile {
  std::vector<std::string> header;           // the lines before the first empty one
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> comments;  // key -> comment line above it
  std::vector<std::string> warnings;
};
WrittenFile ParseWrittenFile(const std::string& text);

// A setting as `tlp-stat -c` reports what TLP uses, from its line
// `/etc/tlp.conf L0003: NAME="VALUE"`.
struct TLPStatSetting {
  std::string value;
  std::string source;  // "defaults.conf", "/etc/tlp.conf", "/etc/tlp.d/10-x.conf"
  int line = 0;
  bool operator==(const TLPStatSetting&) const = default;
};
// Every setting line of `tlp-stat -c`'s output, by name; other lines are
// passed over.
std::map<std::string, TLPStatSetting> ParseTLPStatConfig(const std::string& out);

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The machine each test starts with; a fixture may give another (a machine
  // with real TLP: RealTLPOptions).
  virtual MachineOptions Options() const { return {}; }

  void StartService(const std::string& scenario);
  RunResult Run(const std::string& input);
  RunResult Run(const Answers& answers) { return Run(answers.Text()); }
  // The binary with `args`.
  std::unique_ptr<Session> Start(Session::Mode mode, const std::string& input = "", bool closeInput = false,
                                 const std::vector<std::string>& args = {});
  RunResult Finish(Session& session, milliseconds timeout = milliseconds(60000));

  // The value of `limit` that a test of it waits out in the runs that follow:
  // its real one, or `shortValue`, which the runs then have: they are of the
  // test bed's build of the binary (support/time_limits.h), which takes it.
  milliseconds LimitFor(LimitRun run, const utils::TimeLimit& limit, milliseconds shortValue);
  // `kelvora --dry-run` as an ordinary user (nobody), answered up to the
  // approval, which a dry run does not ask.
  RunResult DryRunAsNobody();

  // /etc as the binary sees it.
  std::optional<std::string> EtcFile(const std::string& name) const { return sandbox_->ReadFile("/etc/" + name); }
  std::vector<std::string> TLPEntries(const std::string& dir = "/etc") const;

  Programs programs_;
  // The limits shortened for this test's runs: "NAME=MILLISECONDS".
  std::vector<std::string> shortLimits_;
  std::unique_ptr<HostSnapshot> host_;
  std::unique_ptr<Machine> machine_;
  std::optional<Sandbox> sandbox_;
  std::unique_ptr<Service> service_;
};

}  // namespace kelvora::e2e

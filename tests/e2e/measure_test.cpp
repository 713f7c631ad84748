// kelvora --measure and --report through the real binary, on the fixture
// laptop, whose battery files the tests set (and change while a measurement
// runs): the draw from power_now or from current_now and voltage_now, the
// refusal on AC, the record and its report across a run that changed the
// configuration, a measurement by a user who is not root, and Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

using nlohmann::json;

const std::string bat0 = "sys/class/power_supply/BAT0/";
const std::string measurements = "/var/lib/kelvora/measurements";
const std::string recordedLine =
    "Recorded in /var/lib/kelvora/measurements; kelvora --report compares the configurations.\n";

class Measure : public EndToEnd {
 protected:
  // As `user` through setpriv, as the dry run's test runs it, so that the
  // build tree need not be open to that user.
  ProgramResult Kelvora(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt) {
    args.insert(args.begin(), programs_.kelvora);
    if (user) {
      const std::string id = std::to_string(*user);
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    return RunProgram(*sandbox_, args, {}, milliseconds(60000));
  }
  void Battery(const std::string& file, const std::string& value) { machine_->WriteLayerFile(bat0 + file, value + "\n"); }
  std::vector<json> Recorded() {
    std::vector<json> lines;
    std::string text = sandbox_->ReadFile(measurements).value_or("");
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(json::parse(text.substr(start, nl - start)));
    }
    return lines;
  }
};

// power_now at 8,000,000 µW for the whole window: 8.0 W, recorded as root
// with the configuration in effect, in a file of mode 0644.
TEST_F(Measure, PowerNowForTheWholeWindow) {
  Battery("power_now", "8000000");
  Battery("energy_now", "38200000");
  ProgramResult r = Kelvora({"--measure=10"});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_EQ(r.out,
            "Measuring the battery draw for 10 s; Ctrl-C ends it early.\n"
            "Battery draw over 10 s: 8.0 W on average (lowest 8.0 W, highest 8.0 W). At this rate the 38.2 Wh left "
            "last about 4 h 47 min.\n" +
                recordedLine);
  EXPECT_EQ(r.err, "");
  std::vector<json> lines = Recorded();
  ASSERT_EQ(lines.size(), 1u);
  const json& m = lines[0];
  EXPECT_EQ(m["seconds"], 10);
  EXPECT_EQ(m["samples"], 10);
  EXPECT_EQ(m["mean_w"], 8.0);
  EXPECT_EQ(m["lowest_w"], 8.0);
  EXPECT_EQ(m["highest_w"], 8.0);
  EXPECT_EQ(m["energy_start_wh"], 38.2);
  EXPECT_TRUE(m["cpu_load_pct"].is_number()) << m;
  EXPECT_EQ(m["config"]["file"], "/etc/tlp.conf");
  EXPECT_EQ(m["config"]["digest"].get<std::string>().size(), 64u);
  EXPECT_TRUE(m["config"]["file_time"].is_number_integer());
  ShellResult mode = SandboxShell(*sandbox_, "stat -c %a " + measurements);
  EXPECT_EQ(mode.out, "644\n");
}

// current_now 500,000 µA with voltage_now 12,000,000 µV, and no power_now: 6.0 W.
TEST_F(Measure, CurrentTimesVoltage) {
  ASSERT_EQ(::unlink(machine_->Path(bat0 + "power_now").c_str()), 0);
  Battery("current_now", "500000");
  Battery("voltage_now", "12000000");
  ProgramResult r = Kelvora({"--measure=10"});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("Battery draw over 10 s: 6.0 W on average (lowest 6.0 W, highest 6.0 W)."), std::string::npos)
      << r.out;
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0]["mean_w"], 6.0);
}

// On a terminal a status line shows the seconds left and the last figure,
// and is erased before the result.
TEST_F(Measure, StatusLineOnATerminalOnly) {
  Battery("power_now", "6000000");
  Session terminal(*sandbox_, {programs_.kelvora, "--measure=10"}, Session::Mode::Terminal);
  ASSERT_TRUE(terminal.WaitFor(" s left, 6.0 W\x1b[K")) << terminal.Output();
  Exit exit = terminal.Wait();
  EXPECT_TRUE(exit.Success()) << exit.Describe() << "\n" << terminal.Output();
  EXPECT_NE(terminal.Output().find("\r1 s left, 6.0 W\x1b[K"), std::string::npos) << terminal.Output();
  EXPECT_NE(terminal.Output().find("\r\x1b[KBattery draw over 10 s: 6.0 W on average"), std::string::npos)
      << terminal.Output();
}

// On AC, or while charging: the refusal, status 1, nothing recorded; at once.
TEST_F(Measure, RefusedOffBattery) {
  struct Case {
    std::string file, value, was, why;
  };
  const Case cases[] = {
      {"sys/class/power_supply/AC/online", "1", "0", "AC adapter online"},
      {bat0 + "status", "Charging", "Discharging", "BAT0 is charging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    machine_->WriteLayerFile(c.file, c.value + "\n");
    ProgramResult r = Kelvora({"--measure"});
    ASSERT_TRUE(r.exit.exited) << r.exit.Describe();
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.out, "The machine is not running on its battery (" + c.why +
                         "): the draw can only be measured on battery. Unplug it and run kelvora --measure again.\n");
    EXPECT_EQ(sandbox_->ListDir("/var/lib/kelvora"), std::vector<std::string>{});
    EXPECT_EQ(machine_->Calls(), std::vector<std::string>{});
    machine_->WriteLayerFile(c.file, c.was + "\n");
  }
}

// A user who is not root: the figure is printed, not recorded, and the
// screen says why.
TEST_F(Measure, NormalUserIsNotRecorded) {
  Battery("power_now", "7000000");
  ProgramResult r = Kelvora({"--measure=10"}, 65534);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("Battery draw over 10 s: 7.0 W on average"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Not recorded: only root can write /var/lib/kelvora/measurements. Run sudo kelvora "
                              "--measure to keep the figure for kelvora --report.\n"))
      << r.out;
  EXPECT_EQ(sandbox_->ListDir("/var/lib/kelvora"), std::vector<std::string>{});
}

// Two measurements with a run between them that changed the configuration:
// the run's end gives the draw measured with the configuration it replaced,
// and the report shows both configurations and the change in percent.
TEST_F(Measure, ReportComparesTheConfigurationsAcrossARun) {
  Battery("power_now", "8000000");
  ProgramResult before = Kelvora({"--measure=10"});
  ASSERT_TRUE(before.exit.Success()) << before.out;

  StartService("good");
  RunResult run = Run(Answers{});
  ASSERT_TRUE(run.exit.Success()) << run.exit.Describe() << "\n" << run.out;
  EXPECT_TRUE(run.out.ends_with("With the configuration replaced, the battery drew 8.0 W on average (1 measurement).\n" +
                                MeasureHintLine + "To see the settings TLP now uses: tlp-stat -c\n"))
      << run.out;

  Battery("power_now", "6000000");
  ProgramResult after = Kelvora({"--measure=10"});
  ASSERT_TRUE(after.exit.Success()) << after.out;
  std::vector<json> lines = Recorded();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0]["config"]["digest"], lines[1]["config"]["digest"]);

  ProgramResult report = Kelvora({"--report"});
  ASSERT_TRUE(report.exit.Success()) << report.out << report.err;
  const std::string d0 = lines[0]["config"]["digest"].get<std::string>().substr(0, 12);
  const std::string d1 = lines[1]["config"]["digest"].get<std::string>().substr(0, 12);
  // The CPU load is the machine's own, which other work may make differ
  // widely: a second reason may follow.
  const std::string hint = "   Only a hint: fewer than 3 measurements";
  EXPECT_NE(report.out.find("Battery draw per TLP configuration, oldest first (2 measurements):\n"), std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("(/etc/tlp.conf, configuration " + d0 + ")\n   1 measurement, 8.0 W on average\n   " +
                            std::string(40, '#') + " 8.0 W\n" + hint),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("(/etc/tlp.conf, configuration " + d1 + ")\n   1 measurement, 6.0 W on average, -25 % " +
                            "against configuration 1\n   " + std::string(30, '#') + std::string(10, ' ') +
                            " 6.0 W\n" + hint),
            std::string::npos)
      << report.out;

  ProgramResult asJSON = Kelvora({"--report", "--json"});
  ASSERT_TRUE(asJSON.exit.Success()) << asJSON.err;
  json doc = json::parse(asJSON.out);
  ASSERT_EQ(doc["configurations"].size(), 2u);
  EXPECT_EQ(doc["measurements"], 2);
  EXPECT_EQ(doc["configurations"][0]["mean_w"], 8.0);
  EXPECT_TRUE(doc["configurations"][0]["change_pct"].is_null());
  EXPECT_EQ(doc["configurations"][1]["mean_w"], 6.0);
  EXPECT_EQ(doc["configurations"][1]["change_pct"], -25.0);
  EXPECT_EQ(doc["configurations"][1]["hint"], true);
}

// A battery that stops discharging part way ends the measurement there; what
// was measured until then is reported and recorded.
TEST_F(Measure, EndsWhereTheBatteryStopsDischarging) {
  Battery("power_now", "9000000");
  Session session(*sandbox_, {programs_.kelvora, "--measure=60"}, Session::Mode::NullInput);
  ASSERT_TRUE(session.WaitFor("Ctrl-C ends it early.\n"));
  std::this_thread::sleep_for(milliseconds(11500));
  Battery("status", "Not charging");
  Exit exit = session.Wait();
  EXPECT_TRUE(exit.Success()) << exit.Describe() << "\n" << session.Output();
  std::smatch m;
  const std::string out = session.Output();
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("The measurement stopped after (1[0-9]) s: the machine is no longer running "
                                           "on its battery \\(BAT0 is not charging\\)\\.\n"
                                           "Battery draw over (1[0-9]) s: 9\\.0 W on average")))
      << out;
  EXPECT_EQ(m[1], m[2]);
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0]["seconds"], std::stoi(m[1]));
}

// Ctrl-C ends the measurement: after 10 s it is reported and recorded, before
// then it is not, and the run ends as an interrupted one does.
TEST_F(Measure, CtrlCEndsItEarly) {
  Battery("power_now", "5000000");
  {
    Session early(*sandbox_, {programs_.kelvora, "--measure=60"}, Session::Mode::NullInput);
    ASSERT_TRUE(early.WaitFor("Ctrl-C ends it early.\n"));
    std::this_thread::sleep_for(milliseconds(1500));
    early.Signal(SIGINT);
    Exit exit = early.Wait();
    ASSERT_TRUE(exit.exited) << exit.Describe();
    EXPECT_EQ(exit.code, 130);
    // A loaded machine may take a second more to deliver the signal.
    static const std::regex tooShort(
        "The measurement was ended after [12] s\\.\nToo short to tell: a measurement needs at least 10 s\\. "
        "Nothing is recorded\\.\n");
    EXPECT_TRUE(std::regex_search(early.Output(), tooShort)) << early.Output();
    EXPECT_EQ(sandbox_->ListDir("/var/lib/kelvora"), std::vector<std::string>{});
  }
  Session late(*sandbox_, {programs_.kelvora, "--measure=60"}, Session::Mode::NullInput);
  ASSERT_TRUE(late.WaitFor("Ctrl-C ends it early.\n"));
  std::this_thread::sleep_for(milliseconds(11500));
  late.Signal(SIGINT);
  Exit exit = late.Wait();
  EXPECT_TRUE(exit.Success()) << exit.Describe() << "\n" << late.Output();
  const std::string out = late.Output();
  std::smatch seconds;
  static const std::regex reported(
      "The measurement was ended after (1[12]) s\\.\nBattery draw over (1[12]) s: 5\\.0 W on average");
  ASSERT_TRUE(std::regex_search(out, seconds, reported)) << out;
  EXPECT_EQ(seconds[1], seconds[2]);
  EXPECT_TRUE(late.Output().ends_with(recordedLine)) << late.Output();
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0]["seconds"], std::stoi(seconds[1]));
}

}  // namespace
}  // namespace kelvora::e2e

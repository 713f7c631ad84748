#include "support/e2e/harness.h"

#include <ctime>
#include <regex>

#include "support/time_limits.h"
#include "utils/text.h"

namespace kelvora::e2e {

std::string FailureText(const std::string& out) {
  std::string text;
  for (const auto& line : LogLines(out, LogsIn::ScreenOutput)) {
    const std::string prefix = "level=ERROR msg=\"Application failed\" error=";
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    text = value;
  }
  return text;
}

void PrintTo(LimitRun run, std::ostream* os) { *os << (run == LimitRun::Real ? "real" : "short"); }

std::string LimitText(milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

WrittenFile ParseWrittenFile(const std::string& text) {
  WrittenFile file;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  std::string comment;
  bool inWarnings = false;
  bool inHeader = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The header runs up to the first empty line (its second line at least).
    if (inHeader && (i < 2 || !line.empty())) {
      file.header.push_back(line);
      continue;
    }
    inHeader = false;
    if (line == "# WARNINGS:") {
      inWarnings = true;
    } else if (inWarnings && line.starts_with("# - ")) {
      file.warnings.push_back(line.substr(4));
    } else if (line.starts_with("#")) {
      comment = line;
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      file.settings[key] = line.substr(eq + 1);
      if (!comment.empty()) file.comments[key] = comment;
      comment.clear();
    }
  }
  return file;
}

std::map<std::string, TLPStatSetting> ParseTLPStatConfig(const std::string& out) {
  // A deprecated setting's line ends in TLP's note: ... #! Parameter is deprecated.
  static const std::regex line(R"re(^(\S+) L([0-9]{4}): ([A-Z_]+[0-9]*)="([^"]*)"( #! .*)?$)re");
  std::map<std::string, TLPStatSetting> settings;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string text = out.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(text, m, line)) settings[m[3]] = {m[4], m[1], std::stoi(m[2])};
  }
  return settings;
}

void EndToEnd::SetUp() {
  host_ = std::make_unique<HostSnapshot>();
  programs_ = BuiltPrograms();
  machine_ = std::make_unique<Machine>(programs_, Options());
  auto sandbox = Sandbox::Make(machine_->Layer(), machine_->Sandboxing());
  if (!sandbox && Sandbox::Unsupported(sandbox.error())) {
    GTEST_SKIP() << "end-to-end runs need mount and network namespaces and an overlay of /etc (run as root on "
                    "Linux): "
                 << sandbox.error().Text();
  }
  ASSERT_TRUE(sandbox) << "sandbox: " << sandbox.error().Text();
  sandbox_.emplace(std::move(*sandbox));
  // The run starts from the fixture's TLP files alone.
  sandbox_->RemoveFile("/etc/default/tlp");
}

void EndToEnd::TearDown() {
  service_.reset();
  sandbox_.reset();
  if (host_) {
    HostSnapshot after;
    EXPECT_EQ(after.ChangesSince(*host_), "") << "a run reached the machine's own files";
  }
}

void EndToEnd::StartService(const std::string& scenario) {
  service_.reset();  // one service at a time on the sandbox's ports
  service_ = std::make_unique<Service>(*sandbox_, *machine_, scenario);
  ASSERT_TRUE(service_->Ready()) << "the stand-in service did not come up:\n" << service_->Log();
}

std::unique_ptr<Session> EndToEnd::Start(Session::Mode mode, const std::string& input, bool closeInput,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {shortLimits_.empty() ? programs_.kelvora : programs_.kelvoraTestBed};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (!shortLimits_.empty()) {
    env.push_back(std::string(testing::TestBedLimitsVariable) + "=" + utils::Join(shortLimits_, ","));
  }
  return std::make_unique<Session>(*sandbox_, std::move(argv), mode, input, closeInput, std::move(env));
}

RunResult EndToEnd::Finish(Session& session, milliseconds timeout) {
  RunResult r;
  r.exit = session.Wait(timeout);
  r.elapsed = std::chrono::duration_cast<milliseconds>(r.exit.at - session.Started());
  r.out = session.Output();
  r.err = session.ErrorOutput();
  r.endedUnix = static_cast<long long>(std::time(nullptr));
  return r;
}

milliseconds EndToEnd::LimitFor(LimitRun run, const utils::TimeLimit& limit, milliseconds shortValue) {
  if (run == LimitRun::Real) return limit.Get();
  shortLimits_.push_back(std::string(limit.Name()) + "=" + std::to_string(shortValue.count()));
  return shortValue;
}

RunResult EndToEnd::DryRunAsNobody() {
  const std::string input = Answers{}.Text();
  Session session(*sandbox_,
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", programs_.kelvora,
                   "--dry-run"},
                  Session::Mode::Pipes, input.substr(0, input.size() - 2), true);
  return Finish(session);
}

RunResult EndToEnd::Run(const std::string& input) {
  long long started = static_cast<long long>(std::time(nullptr));
  auto session = Start(Session::Mode::Pipes, input, true);
  RunResult r = Finish(*session);
  r.startedUnix = started;
  return r;
}

std::vector<std::string> EndToEnd::TLPEntries(const std::string& dir) const {
  std::vector<std::string> out;
  for (const auto& name : sandbox_->ListDir(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with("tlp")) out.push_back(name);
  }
  return out;
}

}  // namespace kelvora::e2e

#include "support/sandbox/service.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kelvora::e2e {
Service::Service(const Sandbox& sandbox, const Machine& machine, const ServiceOptions& service)
    : dir_(machine.Path(service.name)) {
  fs::create_directories(dir_);
  std::error_code ec;
  fs::remove(dir_ + "/ready", ec);
  ClearRecord();
  log_ = utils::Fd(::open((dir_ + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions launch;
  launch.argv = {machine.Tools().standIn, "serve"};
  for (const auto& address : service.listen) {
    launch.argv.push_back("--listen");
    launch.argv.push_back(address);
  }
  if (service.tls) {
    for (const std::string& arg : {std::string("--tls-cert"), machine.Path("certs/server.pem"),
                                   std::string("--tls-key"), machine.Path("certs/server.key")}) {
      launch.argv.push_back(arg);
    }
  }
  for (const std::string& arg : {std::string("--record"), dir_ + "/requests.jsonl", std::string("--ready-file"),
                                 dir_ + "/ready", std::string("--scenario"), service.scenario}) {
    launch.argv.push_back(arg);
  }
  launch.stdoutFd = log_.Get();
  launch.stderrFd = log_.Get();
  launch.ownProcessGroup = true;
  child_ = sandbox.Spawn(launch);
  ready_ = WaitUntil([&] { return fs::exists(dir_ + "/ready") || !child_.Running() || child_.Poll(); },
                     milliseconds(10000)) &&
           fs::exists(dir_ + "/ready");
}

Service::~Service() {
  child_.Signal(SIGTERM);
  if (!child_.Wait(milliseconds(2000))) child_.Signal(SIGKILL);
}

std::string Service::Log() const { return testing::ReadFileOrEmpty(dir_ + "/service.log"); }

std::vector<testing::RecordedRequest> Service::Requests() const {
  return testing::ParseRecord(testing::ReadFileOrEmpty(dir_ + "/requests.jsonl"));
}

int Service::Connections() const {
  std::vector<int> seen;
  for (const auto& r : Requests()) {
    if (std::find(seen.begin(), seen.end(), r.Conn) == seen.end()) seen.push_back(r.Conn);
  }
  return static_cast<int>(seen.size());
}

void Service::ClearRecord() const { testing::WriteWholeFile(dir_ + "/requests.jsonl", ""); }

}  // namespace kelvora::e2e

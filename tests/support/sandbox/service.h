// The stand-in AI service (support/ai_service) as the sandbox's AI service:
// the ai_stand_in program run inside a sandbox on 127.0.0.1:443 (and
// 127.0.0.1:8443 for the custom endpoint) with a certificate of the fixture
// machine's test CA, its record and log kept in the machine's layer.
#pragma once

#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"
#include "support/sandbox/machine.h"
#include "support/sandbox/sandbox.h"

namespace kelvora::e2e {

struct ServiceOptions {
  std::string scenario = "good";
  std::vector<std::string> listen = {"127.0.0.1:443", "127.0.0.1:8443"};
  // Its files (record, ready file, log) go to this directory below the layer.
  std::string name = "service";
  // False serves plain http.
  bool tls = true;
};

class Service {
 public:
  // Starts the service in `sandbox` and waits until it listens (Ready()).
  Service(const Sandbox& sandbox, const Machine& machine, const ServiceOptions& launch);
  Service(const Sandbox& sandbox, const Machine& machine, const std::string& scenario)
      : Service(sandbox, machine, withScenario(scenario)) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Ready() const { return ready_; }
  std::string Log() const;
  std::vector<testing::RecordedRequest> Requests() const;
  // Distinct connections among the recorded requests.
  int Connections() const;
  void ClearRecord() const;

 private:
  static ServiceOptions withScenario(const std::string& scenario) {
    ServiceOptions launch;
    launch.scenario = scenario;
    return launch;
  }
  std::string dir_;
  Child child_;
  utils::Fd log_;
  bool ready_ = false;
};

}  // namespace kelvora::e2e

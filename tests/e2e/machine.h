// The fixture machine of the end-to-end runs, and the stand-in AI service that
// answers inside its sandbox.
//
// Machine writes a layer directory (see sandbox.h): a laptop's /proc and /sys
// files, /etc/os-release, /etc/tlp.conf, an /etc/hosts that sends the three
// built-in service names (and the custom one) to 127.0.0.1, the test CA as the
// trusted-roots bundle, and stand-in `tlp`, `systemctl`, `lsb_release` and
// package managers that record every call in calls.log. The package managers'
// install command puts the `tlp` stand-in on PATH, as a real installation
// would.
//
// Service runs the stand-in AI service in the sandbox on 127.0.0.1:443 (and
// 127.0.0.1:8443 for the custom endpoint) with a certificate of the test CA.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sandbox.h"

namespace kelvora::e2e {

// The programs of the build that the runs use.
struct Programs {
  std::string kelvora;
  std::string standIn;  // the stand-in AI service
};

inline constexpr const char* CustomEndpoint = "https://llm.internal.test:8443/v1/chat/completions";

// The /etc/tlp.conf the fixture machine starts with.
inline constexpr const char* InitialTLPConf =
    "# TLP settings of the fixture machine\n"
    "TLP_ENABLE=1\n"
    "CPU_SCALING_GOVERNOR_ON_AC=performance\n"
    "CPU_SCALING_GOVERNOR_ON_BAT=powersave\n";

struct MachineOptions {
  // The fixture laptop's /proc, /sys and /etc/os-release; false keeps the
  // machine's own (the try-out).
  bool fixtureInventory = true;
  bool tlpInstalled = true;
  // Content of /etc/tlp.conf; nothing leaves the machine's own file visible.
  std::optional<std::string> tlpConf = std::string(InitialTLPConf);
  // The service certificate is made for these names (and 127.0.0.1).
  std::vector<std::string> serviceNames = {"api.groq.com", "openrouter.ai", "generativelanguage.googleapis.com",
                                           "llm.internal.test", "localhost"};
};

// A /proc/cpuinfo listing `processors` logical processors.
std::string FixtureCPUInfo(int processors);

class Machine {
 public:
  Machine(const Programs& programs, MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& Layer() const { return layer_; }
  const Programs& Tools() const { return programs_; }
  std::string Path(const std::string& rel) const { return layer_ + "/" + rel; }

  // Puts a file of the fixture inventory in place before the sandbox is made
  // (`rel` below the layer, e.g. "proc/cpuinfo").
  void WriteLayerFile(const std::string& rel, const std::string& content) const;
  void RemoveTLPCommand() const;

  // The stand-in commands' calls so far, one "name args..." text each.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;

 private:
  void build();
  void writeInventory() const;
  void writeStandIns() const;
  std::string layer_;
  Programs programs_;
  MachineOptions options_;
};

// The machine's own TLP files, /etc/hosts and the files laid over them, as
// they are now: compared before and after a run to prove that it reached none
// of them.
class HostSnapshot {
 public:
  HostSnapshot();
  // Empty when nothing changed, else what did.
  std::string ChangesSince(const HostSnapshot& before) const;

 private:
  std::map<std::string, std::string> entries_;  // path -> identity and content digest
};

// One request as the stand-in service recorded it.
struct Request {
  int conn = 0;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// What serves the sandbox's AI requests.
struct ServiceOptions {
  std::string scenario = "good";
  std::vector<std::string> listen = {"127.0.0.1:443", "127.0.0.1:8443"};
  // Its files (record, ready file, log) go to this directory below the layer.
  std::string name = "service";
  // A program that takes the stand-in's serve options (--listen, --tls-cert,
  // --tls-key, --record, --ready-file, --scenario) in its place; its first
  // argument is "serve".
  std::string program;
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
  std::vector<Request> Requests() const;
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
  Fd log_;
  bool ready_ = false;
};

// Scripted answers of one run, one line each.
struct Answers {
  std::optional<std::string> installation;  // only asked when TLP is missing
  std::vector<std::string> preferences = {"", "", "", "", "", "y"};
  std::string provider = "1";
  std::vector<std::string> providerQuestions;  // model (2), endpoint and model (4)
  std::string key = "gsk-e2e-secret-4711";
  std::string review = "y";

  std::string Text() const;
};

}  // namespace kelvora::e2e

// kelvora_fault_service: the stand-in AI service answering in the ways a
// broken or hostile service might. It takes the serve options of ai_stand_in
// (see stand_in_service.h):
//   kelvora_fault_service serve --listen ADDR:PORT [--listen ...] [--tls-cert F --tls-key F]
//                               [--record FILE] [--ready-file F] --scenario NAME
// Scenarios (the connection test is answered "OK" unless a scenario says
// otherwise; "the reply" is the configuration reply of the scenario "good"):
//   drop-mid-body        the reply's headers, half its body, then the connection closed
//   corrupt-gzip         status 200, "Content-Encoding: gzip" and a body that is not gzip
//   endless-body         a chunked body that never ends
//   redirect-loop        every request, the connection test included, is sent on with
//                        307 to /hop/1, /hop/2, ... without end
//   redirect-elsewhere   a request to any other host than llm.internal.test:8443 is
//                        sent there with 307 (same path); that host answers as "good"
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"

namespace {

using kelvora::testing::Handler;
using kelvora::testing::RecordedRequest;
using kelvora::testing::Reply;

constexpr const char* elsewhere = "llm.internal.test:8443";

Handler afterConnectionTest(std::function<Reply(const RecordedRequest&)> configuration) {
  return [configuration](const RecordedRequest& r) {
    if (r.IsConnectionTest()) return kelvora::testing::DialectReply(r, "{\"status\": \"OK\"}");
    return configuration(r);
  };
}

std::optional<Handler> scenario(const std::string& name) {
  using kelvora::testing::DialectReply;
  using kelvora::testing::GoodConfigurationText;
  if (name == "drop-mid-body") {
    return afterConnectionTest([](const RecordedRequest& r) {
      Reply reply = DialectReply(r, GoodConfigurationText());
      reply.Kind = Reply::Shape::CloseMidBody;
      return reply;
    });
  }
  if (name == "corrupt-gzip") {
    return afterConnectionTest([](const RecordedRequest&) {
      Reply reply = kelvora::testing::StatusReply(200, "this body was never compressed");
      reply.Headers.push_back({"Content-Encoding", "gzip"});
      return reply;
    });
  }
  if (name == "endless-body") {
    return afterConnectionTest([](const RecordedRequest& r) {
      Reply reply = DialectReply(r, "");
      reply.Kind = Reply::Shape::Endless;
      return reply;
    });
  }
  if (name == "redirect-loop") {
    return [](const RecordedRequest& r) {
      int hop = r.Path.starts_with("/hop/") ? std::stoi(r.Path.substr(5)) : 0;
      return kelvora::testing::RedirectReply(307, "/hop/" + std::to_string(hop + 1));
    };
  }
  if (name == "redirect-elsewhere") {
    Handler good = *kelvora::testing::ScenarioHandler("good");
    return [good](const RecordedRequest& r) {
      if (r.Header("host") == elsewhere) return good(r);
      return kelvora::testing::RedirectReply(307, std::string("https://") + elsewhere + r.Path);
    };
  }
  return std::nullopt;
}

int usage() {
  std::cerr << "usage: kelvora_fault_service serve --listen ADDR:PORT [--listen ...] [--tls-cert F --tls-key F]\n"
               "                             [--record FILE] [--ready-file F] --scenario NAME\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvora::testing;
  if (argc < 2 || std::string(argv[1]) != "serve") return usage();
  StandInOptions options;
  options.Listen.clear();
  std::string readyFile, name;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[i];
    const char* v = argv[i + 1];
    if (arg == "--listen") {
      options.Listen.push_back(v);
    } else if (arg == "--tls-cert") {
      options.CertFile = v;
    } else if (arg == "--tls-key") {
      options.KeyFile = v;
    } else if (arg == "--record") {
      options.RecordFile = v;
    } else if (arg == "--ready-file") {
      readyFile = v;
    } else if (arg == "--scenario") {
      name = v;
    } else {
      return usage();
    }
  }
  auto handler = scenario(name);
  if (options.Listen.empty() || !handler) {
    std::cerr << "kelvora_fault_service: unknown scenario \"" << name << "\"\n";
    return usage();
  }

  // Taken by sigwait below; blocked before the service's threads start.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = StandInService::Start(options, *handler);
  if (!service) {
    std::cerr << "kelvora_fault_service: " << service.error().Text() << "\n";
    return 1;
  }
  if (!readyFile.empty()) {
    // Written whole, then renamed into place.
    const std::string tmp = readyFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (std::size_t i = 0; i < options.Listen.size(); ++i) out << (*service)->Address(i) << "\n";
      if (!out.flush()) return 1;
    }
    if (std::rename(tmp.c_str(), readyFile.c_str()) != 0) {
      std::cerr << "kelvora_fault_service: cannot write " << readyFile << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  service->reset();
  return 0;
}

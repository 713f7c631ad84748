// ai_stand_in: the stand-in AI service as a program (see stand_in_service.h
// for the command line).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"

namespace {

int usage() {
  std::cerr << "usage: ai_stand_in serve --listen ADDR:PORT [--listen ...] [--tls-cert F --tls-key F]\n"
               "                   [--record FILE] [--ready-file F] --scenario NAME\n";
  return 2;
}

int serve(int argc, char** argv) {
  using namespace kelvora::testing;
  StandInOptions options;
  options.Listen.clear();
  std::string readyFile, scenario;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = value();
    if (v == nullptr) return usage();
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
      scenario = v;
    } else {
      return usage();
    }
  }
  if (options.Listen.empty() || scenario.empty()) return usage();
  if (options.CertFile.empty() != options.KeyFile.empty()) {
    std::cerr << "ai_stand_in: --tls-cert and --tls-key go together\n";
    return 2;
  }
  auto handler = ScenarioHandler(scenario);
  if (!handler) {
    std::cerr << "ai_stand_in: unknown scenario " << scenario << " (known:";
    for (const auto& n : ScenarioNames()) std::cerr << " " << n;
    std::cerr << ")\n";
    return 2;
  }

  // Taken by sigwait below; blocked before any thread starts so that none of
  // the service's threads receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = StandInService::Start(options, *handler);
  if (!service) {
    std::cerr << "ai_stand_in: " << service.error().Text() << "\n";
    return 1;
  }
  if (!readyFile.empty()) {
    std::string tmp = readyFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (std::size_t i = 0; i < options.Listen.size(); ++i) out << (*service)->Address(i) << "\n";
      if (!out.flush()) {
        std::cerr << "ai_stand_in: cannot write " << tmp << "\n";
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), readyFile.c_str()) != 0) {
      std::cerr << "ai_stand_in: cannot write " << readyFile << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  service->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::string(argv[1]) == "serve") return serve(argc, argv);
  return usage();
}

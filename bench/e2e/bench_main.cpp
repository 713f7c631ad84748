// kelvora_e2e_bench: the whole scripted successful run, many times, in the
// end-to-end sandbox against a stand-in service that answers at once, side by
// side with a floor made of what the run cannot do without: the curl command
// sending the same two requests with the same bodies on one connection, and the
// same stand-in commands as the run. Then the time from SIGINT to exit while the
// configuration request is in flight and while the review of a long TLP file
// is being made, the cost of reading large inputs, and
// the peak memory of a run whose configuration reply is 8 MiB of nesting, and
// the CPU of a run whose reply's names are hostile.
//
//   kelvora_e2e_bench [--runs N] [--scale-runs N]
//   kelvora_e2e_bench --memory [--scale-runs N]   (the peak memory part alone)
//   kelvora_e2e_bench --hostile [--scale-runs N]  (the hostile replies alone)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/laptop.h"
#include "support/sandbox/machine.h"
#include "support/sandbox/sandbox.h"
#include "support/sandbox/service.h"

using namespace kelvora::e2e;

namespace {

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;
  double peakMiB = 0;
  int connections = 0;
  int children = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double medianOf(const std::vector<Sample>& samples, F field) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(field(s));
  return median(v);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::cerr << "kelvora_e2e_bench: " << why << "\n";
  std::exit(1);
}

class Bench {
 public:
  Bench() : machine_(programs_) {
    auto sandbox = Sandbox::Make(machine_.Layer());
    if (!sandbox) die("cannot make the sandbox: " + sandbox.error().Text());
    sandbox_.emplace(std::move(*sandbox));
    sandbox_->RemoveFile("/etc/default/tlp");
    quickAcks();
    startService("good");
  }

  // The stand-in service writes a reply's head and body in two writes, so
  // Nagle's algorithm holds the body until the client acknowledges the head,
  // which a delayed acknowledgement puts off by up to 40 ms: two such stalls
  // would be most of a run's wall time, on both sides of the comparison.
  // Acknowledging at once on the sandbox's loopback makes the service answer
  // at once.
  void quickAcks() {
    std::string ip;
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) {
        ip = candidate;
        break;
      }
    }
    bool done = !ip.empty();
    for (const char* route : {"127.0.0.0/8", "127.0.0.1"}) {
      if (!done) break;
      SpawnOptions launch;
      launch.argv = {ip,      "route", "replace", "local", route, "dev", "lo",        "table",    "local",
                   "proto", "kernel", "scope", "host",  "src", "127.0.0.1", "quickack", "1"};
      Child c = sandbox_->Spawn(launch);
      auto e = c.Wait(milliseconds(5000));
      done = e && e->Success();
    }
    if (!done) notes_.push_back("loopback quick acknowledgements could not be set (no `ip`): wall times hold delayed-ACK stalls");
  }

  const std::vector<std::string>& Notes() const { return notes_; }

  void startService(const std::string& scenario) {
    service_.reset();
    service_ = std::make_unique<Service>(*sandbox_, machine_, scenario);
    if (!service_->Ready()) die("the stand-in service did not start: " + service_->Log());
  }

  // The TLP file each run starts from, and no backups.
  void reset(const std::string& tlpConf) {
    for (const auto& name : sandbox_->ListDir("/etc").value_or(std::vector<std::string>{})) {
      if (name.starts_with("tlp.conf.backup.")) sandbox_->RemoveFile("/etc/" + name);
    }
    if (!sandbox_->WriteFile("/etc/tlp.conf", tlpConf)) die("cannot reset /etc/tlp.conf");
    machine_.ClearCalls();
    if (service_) service_->ClearRecord();
    for (auto& extra : extraServices_) extra->ClearRecord();
  }

  // One whole run; `service` is the one its requests go to (the main one when
  // null).
  Sample runKelvora(const std::string& answers, const Service* service = nullptr,
                    const std::string& tlpConf = InitialTLPConf) {
    if (service == nullptr) service = service_.get();
    reset(tlpConf);
    auto start = Clock::now();
    Session session(*sandbox_, {programs_.kelvora}, Session::Mode::Pipes, answers, true);
    Exit e = session.Wait(milliseconds(60000));
    if (!e.Success()) die("a run failed (" + e.Describe() + "):\n" + session.Output() + session.ErrorOutput());
    Sample s;
    s.wallMs = ms(e.at - start);
    s.cpuMs = e.CPUMillis();
    s.peakMiB = e.PeakRSSKiB() / 1024.0;
    s.connections = service->Connections();
    s.children = static_cast<int>(machine_.Calls().size());
    return s;
  }
  Sample runKelvora() { return runKelvora(Answers{}.Text()); }

  // The two request bodies of a run, as the service received them.
  void captureRequests() {
    runKelvora();
    auto requests = service_->Requests();
    if (requests.size() != 2) die("expected two requests per run");
    for (size_t i = 0; i < 2; ++i) {
      bodies_.push_back(machine_.Path("floor-body-" + std::to_string(i) + ".json"));
      machine_.WriteLayerFile("floor-body-" + std::to_string(i) + ".json", requests[i].Body);
    }
    // The floor runs the same stand-in commands as the run, curl before
    // tlp start (which tlp-stat -c follows).
    for (const std::string& call : machine_.Calls()) {
      std::vector<std::string> argv;
      for (std::size_t at = 0; at < call.size();) {
        std::size_t blank = std::min(call.find(' ', at), call.size());
        argv.push_back(call.substr(at, blank - at));
        at = blank + 1;
      }
      argv[0] = machine_.Path("bin/" + argv[0]);
      standIns_.push_back(std::move(argv));
    }
    for (std::size_t i = 0; i < standIns_.size(); ++i) {
      if (standIns_[i].size() == 2 && standIns_[i][1] == "start") start_ = i;
    }
    if (start_ == 0) die("expected the run to call tlp start");
    authorization_ = requests[0].Headers.at("authorization");
    url_ = "https://" + requests[0].Headers.at("host") + requests[0].Path;
  }

  Sample runFloor() {
    reset(InitialTLPConf);
    std::vector<std::vector<std::string>> commands(standIns_.begin(),
                                                   standIns_.begin() + static_cast<std::ptrdiff_t>(start_));
    commands.push_back({"/usr/bin/curl", "-q", "-sS", "--compressed", "-o", "/dev/null", "-H",
                        "Content-Type: application/json", "-H", "Authorization: " + authorization_, "--data-binary",
                        "@" + bodies_[0], url_, "--next", "-sS", "--compressed", "-o", "/dev/null", "-H",
                        "Content-Type: application/json", "-H", "Authorization: " + authorization_,
                        "--data-binary", "@" + bodies_[1], url_});
    commands.insert(commands.end(), standIns_.begin() + static_cast<std::ptrdiff_t>(start_), standIns_.end());
    Sample s;
    auto start = Clock::now();
    Clock::time_point end = start;
    for (const auto& argv : commands) {
      kelvora::utils::Fd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      SpawnOptions launch;
      launch.argv = argv;
      launch.stdoutFd = out.Get();
      Child child = sandbox_->Spawn(launch);
      auto e = child.Wait(milliseconds(60000));
      // `systemctl is-active` exits non-zero for inactive units, as in the run.
      bool probe = argv.size() > 1 && argv[1] == "is-active";
      if (!e || !(e->Success() || (probe && e->exited))) die("a floor command failed: " + argv[0]);
      s.cpuMs += e->CPUMillis();
      s.peakMiB = std::max(s.peakMiB, e->PeakRSSKiB() / 1024.0);
      end = e->at;
    }
    s.wallMs = ms(end - start);
    s.connections = service_->Connections();
    s.children = static_cast<int>(commands.size());
    return s;
  }

  // SIGINT while the configuration request waits for its answer.
  std::vector<double> interruptTimes(int runs) {
    startService("stall-config");
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      reset(InitialTLPConf);
      Session session(*sandbox_, {programs_.kelvora}, Session::Mode::Pipes, Answers{}.Text(), true);
      if (!WaitUntil([&] { return service_->Requests().size() == 2; }, milliseconds(20000), milliseconds(1))) {
        die("the configuration request never arrived");
      }
      auto sent = Clock::now();
      session.Signal(SIGINT);
      Exit e = session.Wait(milliseconds(60000));
      if (!e.exited || e.code != 130) die("an interrupted run did not fail as it should: " + e.Describe());
      times.push_back(ms(e.at - sent));
    }
    startService("good");
    return times;
  }

  // SIGINT while the run checks a long TLP file for the review: sent once the
  // reply has been read, while the run reads and computes with nothing under
  // way. Also how long the same run takes from the reply to its approval
  // question when left alone.
  struct ReviewInterrupts {
    std::vector<double> toExit;
    std::vector<double> reviewMs;  // from the reply read to the question, uninterrupted
  };
  ReviewInterrupts reviewInterruptTimes(int runs, const std::string& tlpConf) {
    ReviewInterrupts result;
    const std::string replyRead = "TLP configuration generated successfully";
    for (int i = 0; i < runs; ++i) {
      reset(tlpConf);
      Session session(*sandbox_, {programs_.kelvora}, Session::Mode::Pipes, Answers{}.Text(), true);
      if (!session.WaitFor(replyRead, milliseconds(60000))) die("the reply was never read: " + session.Output());
      auto sent = Clock::now();
      session.Signal(SIGINT);
      Exit e = session.Wait(milliseconds(60000));
      if (!e.exited || e.code != 130) die("an interrupted review did not fail as it should: " + e.Describe());
      result.toExit.push_back(ms(e.at - sent));

      // The same run left alone: its review ends at the approval question.
      reset(tlpConf);
      Session whole(*sandbox_, {programs_.kelvora}, Session::Mode::Pipes, Answers{}.Text(), true);
      if (!whole.WaitFor(replyRead, milliseconds(60000))) die("the reply was never read: " + whole.Output());
      auto read = Clock::now();
      if (!whole.WaitFor("Do you want to apply this configuration?", milliseconds(60000))) {
        die("no approval question: " + whole.Output());
      }
      result.reviewMs.push_back(ms(Clock::now() - read));
      (void)whole.Wait(milliseconds(60000));
    }
    return result;
  }

  void rewriteCPUInfo(int processors) {
    machine_.WriteLayerFile("proc/cpuinfo", kelvora::testing::LaptopCPUInfo(processors));
  }

  // A service for the custom endpoint whose configuration reply is padded to
  // `bytes`, on its own port.
  const Service& replyService(size_t bytes, int port) {
    ServiceOptions launch;
    launch.scenario = "padded-" + std::to_string(bytes);
    launch.listen = {"127.0.0.1:" + std::to_string(port)};
    launch.name = "service-" + std::to_string(port);
    extraServices_.push_back(std::make_unique<Service>(*sandbox_, machine_, launch));
    if (!extraServices_.back()->Ready()) die("the reply service did not start: " + extraServices_.back()->Log());
    return *extraServices_.back();
  }

 private:
  Programs programs_ = BuiltPrograms();
  Machine machine_;
  std::optional<Sandbox> sandbox_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Service>> extraServices_;
  std::vector<std::string> bodies_;
  std::vector<std::vector<std::string>> standIns_;
  std::size_t start_ = 0;  // the index of tlp start among them
  std::string authorization_;
  std::string url_;
  std::vector<std::string> notes_;
};

std::string tlpFile(int lines) {
  std::string text = "# A long TLP file\nTLP_ENABLE=1\n";
  for (int i = 0; i < lines - 2; ++i) text += "SETTING_" + std::to_string(i) + "=value_" + std::to_string(i) + "\n";
  return text;
}

void row(const char* name, double ours, double floor, const char* goal, double limit) {
  double ratio = floor > 0 ? ours / floor : 0;
  std::printf("  %-24s %10.2f %12.2f %8.2fx   %-8s %s\n", name, ours, floor, ratio, goal,
              ratio <= limit ? "met" : "NOT MET");
}

// The peak memory of whole runs whose configuration reply is the stand-in's
// 8 MiB body nested about four million levels deep, or holding about two
// million empty objects, beside the same run with the plain reply.
void printPeakMemory(Bench& bench, int runs) {
  const std::vector<std::pair<std::string, std::string>> scenarios = {
      {"good", "the plain reply (about 1 KiB)"},
      {"nested-body", "8 MiB, arrays nested ~4M deep"},
      {"empty-objects", "8 MiB, ~2.8M empty objects"},
  };
  std::printf("\n  Peak memory of a run by configuration reply (medians of %d runs; goal <= 64 MiB)\n", runs);
  std::printf("  %-34s %10s %10s %9s\n", "reply", "peak MiB", "worst MiB", "");
  for (const auto& [scenario, label] : scenarios) {
    bench.startService(scenario);
    std::vector<double> peaks;
    for (int i = 0; i < runs; ++i) peaks.push_back(bench.runKelvora().peakMiB);
    double worst = *std::max_element(peaks.begin(), peaks.end());
    std::printf("  %-34s %10.2f %10.2f   %s\n", label.c_str(), median(peaks), worst,
                worst <= 64 ? "met" : "NOT MET");
  }
  bench.startService("good");
}

// The CPU of whole runs whose configuration reply is hostile: names far too
// long to be TLP's, and names each a slip away from one (every one of them
// looked up for the name it may have meant).
void printHostileReplies(Bench& bench, int runs) {
  const std::vector<std::pair<std::string, std::string>> scenarios = {
      {"good", "the plain reply (about 1 KiB)"},
      {"long-keys", "125 names of 60,000 letters"},
      {"near-keys", "498 names near TLP's"},
  };
  std::printf("\n  CPU of a run by configuration reply (medians of %d runs; goal <= 1000 ms)\n", runs);
  std::printf("  %-34s %10s %10s %9s\n", "reply", "CPU ms", "worst ms", "");
  for (const auto& [scenario, label] : scenarios) {
    bench.startService(scenario);
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) cpu.push_back(bench.runKelvora().cpuMs);
    double worst = *std::max_element(cpu.begin(), cpu.end());
    std::printf("  %-34s %10.2f %10.2f   %s\n", label.c_str(), median(cpu), worst, worst <= 1000 ? "met" : "NOT MET");
  }
  bench.startService("good");
}

struct Scale {
  std::string input;
  std::string unit;
  std::vector<long> sizes;  // the first is the baseline
  std::vector<std::vector<Sample>> samples;
};

void printScale(const Scale& s) {
  double baseWall = medianOf(s.samples[0], [](const Sample& x) { return x.wallMs; });
  double baseCPU = medianOf(s.samples[0], [](const Sample& x) { return x.cpuMs; });
  std::vector<double> extras;
  for (size_t i = 0; i < s.sizes.size(); ++i) {
    double wall = medianOf(s.samples[i], [](const Sample& x) { return x.wallMs; });
    double cpu = medianOf(s.samples[i], [](const Sample& x) { return x.cpuMs; });
    double peak = medianOf(s.samples[i], [](const Sample& x) { return x.peakMiB; });
    std::printf("  %-26s %10ld %-10s %9.2f %9.2f %9.2f %9.2f %9.2f\n", i == 0 ? s.input.c_str() : "", s.sizes[i],
                s.unit.c_str(), wall, wall - baseWall, cpu, cpu - baseCPU, peak);
    if (i > 0) extras.push_back(cpu - baseCPU);
  }
  if (extras.size() == 2 && extras[0] > 0) {
    double sizeRatio = double(s.sizes[2] - s.sizes[0]) / double(s.sizes[1] - s.sizes[0]);
    std::printf("  %-26s extra CPU grows x%.2f for x%.2f the input (linear: x%.2f)\n", "", extras[1] / extras[0],
                sizeRatio, sizeRatio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 60, scaleRuns = 15;
  bool memoryOnly = false;
  bool hostileOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) memoryOnly = true;
    if (std::strcmp(argv[i], "--hostile") == 0) hostileOnly = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--scale-runs") == 0) scaleRuns = std::atoi(argv[++i]);
  }
  if (::geteuid() != 0) die("the sandbox's namespaces need root");

  Bench bench;
  if (memoryOnly || hostileOnly) {
    if (memoryOnly) printPeakMemory(bench, scaleRuns);
    if (hostileOnly) printHostileReplies(bench, scaleRuns);
    std::printf("\n");
    return 0;
  }
  bench.captureRequests();
  for (int i = 0; i < 3; ++i) {  // warm the caches
    bench.runKelvora();
    bench.runFloor();
  }
  std::vector<Sample> ours, floor;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(bench.runKelvora());
    floor.push_back(bench.runFloor());
  }
  std::vector<double> interrupts = bench.interruptTimes(std::max(5, runs / 2));

  // Reading at scale: each size alternates with the others, run by run.
  std::vector<Scale> scales = {
      {"/proc/cpuinfo", "processors", {kelvora::testing::LaptopProcessors, 512, 1024}, {}},
      {"/etc/tlp.conf", "lines", {4, 50000, 100000}, {}},
      {"configuration reply", "bytes", {0, 512 * 1024, 1024 * 1024}, {}},
  };
  std::vector<std::string> tlpFiles = {InitialTLPConf, tlpFile(50000), tlpFile(100000)};
  std::vector<const Service*> replyServices;
  for (size_t i = 0; i < 3; ++i) replyServices.push_back(&bench.replyService(scales[2].sizes[i], 9400 + int(i)));
  for (auto& s : scales) s.samples.resize(s.sizes.size());
  for (int r = 0; r < scaleRuns; ++r) {
    for (size_t i = 0; i < 3; ++i) {
      bench.rewriteCPUInfo(static_cast<int>(scales[0].sizes[i]));
      scales[0].samples[i].push_back(bench.runKelvora());
    }
    bench.rewriteCPUInfo(kelvora::testing::LaptopProcessors);
    for (size_t i = 0; i < 3; ++i) scales[1].samples[i].push_back(bench.runKelvora(Answers{}.Text(), nullptr, tlpFiles[i]));
    for (size_t i = 0; i < 3; ++i) {
      Answers custom;
      custom.provider = "4";
      custom.providerQuestions = {"https://llm.internal.test:" + std::to_string(9400 + i) + "/v1/chat/completions",
                                  "bench-model"};
      scales[2].samples[i].push_back(bench.runKelvora(custom.Text(), replyServices[i]));
    }
  }

  auto wall = [](const Sample& s) { return s.wallMs; };
  auto cpu = [](const Sample& s) { return s.cpuMs; };
  auto peak = [](const Sample& s) { return s.peakMiB; };
  auto conns = [](const Sample& s) { return double(s.connections); };
  auto children = [](const Sample& s) { return double(s.children); };
  std::printf("\nKelvora end-to-end benchmark: the whole scripted successful run (groq, Enter at every\n"
              "question, apply) in the sandbox; medians of %d runs alternating with the curl floor.\n\n",
              runs);
  std::printf("  %-24s %10s %12s %9s   %-8s\n", "", "kelvora", "curl floor", "ratio", "goal");
  row("wall time (ms)", medianOf(ours, wall), medianOf(floor, wall), "<= 1.2x", 1.2);
  row("CPU time (ms)", medianOf(ours, cpu), medianOf(floor, cpu), "<= 1.2x", 1.2);
  row("peak memory (MiB)", medianOf(ours, peak), medianOf(floor, peak), "<= 1.1x", 1.1);
  double ourConns = medianOf(ours, conns);
  std::printf("  %-24s %10.0f %12.0f %9s   %-8s %s\n", "TLS connections per run", ourConns, medianOf(floor, conns), "",
              "1", ourConns == 1 ? "met" : "NOT MET");
  std::printf("  %-24s %10.0f %12.0f   (the run: its stand-in tlp and systemctl calls;\n", "child processes per run",
              medianOf(ours, children), medianOf(floor, children));
  std::printf("  %-24s %10s %12s    the floor: the same calls and curl)\n", "", "", "");
  double interrupt = median(interrupts);
  double worst = *std::max_element(interrupts.begin(), interrupts.end());
  std::printf("\n  SIGINT to exit, configuration request in flight: median %.2f ms, worst %.2f ms of %zu   goal < 100 ms  %s\n",
              interrupt, worst, interrupts.size(), worst < 100 ? "met" : "NOT MET");

  std::printf("\n  Reading at scale (medians of %d runs each; extra = over the first size)\n", scaleRuns);
  std::printf("  %-26s %10s %-10s %9s %9s %9s %9s %9s\n", "input", "size", "", "wall ms", "extra", "CPU ms", "extra",
              "peak MiB");
  for (const auto& s : scales) printScale(s);
  printPeakMemory(bench, scaleRuns);
  printHostileReplies(bench, scaleRuns);
  {
    // Last: its runs' long outputs leave this process larger, and every run
    // forked after them would count that in its peak memory.
    const auto reviewInterrupts = bench.reviewInterruptTimes(std::max(5, scaleRuns), tlpFile(100000));
    const double worstExit = *std::max_element(reviewInterrupts.toExit.begin(), reviewInterrupts.toExit.end());
    std::printf("\n  SIGINT to exit, review of a TLP file of 100000 lines: median %.2f ms, worst %.2f ms of %zu"
                "   goal < 100 ms  %s\n"
                "    (that review alone takes %.2f ms)\n",
                median(reviewInterrupts.toExit), worstExit, reviewInterrupts.toExit.size(),
                worstExit < 100 ? "met" : "NOT MET", median(reviewInterrupts.reviewMs));
  }
  for (const auto& note : bench.Notes()) std::printf("\n  note: %s\n", note.c_str());
  std::printf("\n");
  return 0;
}

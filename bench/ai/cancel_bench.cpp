// Time from cancellation to the AI request giving up, while the stand-in
// service stalls. In-process: Cancel() from another thread until makeRequest
// returns (waiting for headers, and half way through a body). Whole process:
// SIGINT to a process making the request until it has exited.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "support/ai_service/stand_in_service.h"
#include "transport/http_client.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

extern char** environ;

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

std::unique_ptr<testing::StandInService> stallingService(testing::Reply::Shape shape) {
  auto s = testing::StandInService::Start({}, [shape](const testing::RecordedRequest&) {
    testing::Reply r = testing::ChatReply("a reply that never finishes");
    r.Kind = shape;
    r.TrickleInterval = std::chrono::seconds(60);
    return r;
  });
  if (!s) std::abort();
  return std::move(*s);
}

types::AIConfig configFor(const std::string& endpoint) {
  types::AIConfig c;
  c.Provider = "groq";
  c.APIKey = "bench-key";
  c.Endpoint = endpoint;
  c.Model = "openai/gpt-oss-20b";
  c.MaxTokens = 1500;
  c.Temperature = 0.3;
  return c;
}

void cancelInFlight(benchmark::State& state, testing::Reply::Shape shape, std::chrono::milliseconds settle) {
  auto service = stallingService(shape);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  utils::Logger logger = utils::NewLoggerWithOutput(devnull);
  transport::HttpClientOptions options;
  options.Proxy = transport::ProxyEnvironment{};
  ai::Client client(configFor(service->URL("/openai/v1/chat/completions")), logger,
                    std::make_unique<transport::HttpClient>(options));
  std::size_t sent = 0;
  for (auto _ : state) {
    utils::Context ctx;
    std::atomic<Clock::rep> cancelledAt{0};
    ++sent;
    std::thread canceller([&] {
      service->WaitForRequests(sent, std::chrono::seconds(10));
      std::this_thread::sleep_for(settle);
      cancelledAt = Clock::now().time_since_epoch().count();
      ctx.Cancel();
    });
    auto reply = ai::ClientSteps(client).makeRequest(ctx, "Generate TLP configuration in JSON format.");
    auto returnedAt = Clock::now();
    canceller.join();
    if (reply) state.SkipWithError("the request was not cancelled");
    state.SetIterationTime(
        std::chrono::duration<double>(returnedAt - Clock::time_point(Clock::duration(cancelledAt.load()))).count());
  }
  ::close(devnull);
}

void BM_CancelWhileAwaitingHeaders(benchmark::State& state) {
  cancelInFlight(state, testing::Reply::Shape::Stall, std::chrono::milliseconds(5));
}
BENCHMARK(BM_CancelWhileAwaitingHeaders)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_CancelWhileReadingBody(benchmark::State& state) {
  cancelInFlight(state, testing::Reply::Shape::Trickle, std::chrono::milliseconds(20));
}
BENCHMARK(BM_CancelWhileReadingBody)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_ProcessExitAfterSIGINT(benchmark::State& state) {
  auto service = stallingService(testing::Reply::Shape::Stall);
  std::string endpoint = service->URL("/openai/v1/chat/completions");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::size_t sent = 0;
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>(KELVORA_CANCEL_PROBE), endpoint.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, KELVORA_CANCEL_PROBE, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the probe");
      break;
    }
    ++sent;
    if (!service->WaitForRequests(sent, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("the probe sent no request");
      break;
    }
    // The watcher thread is up once the request is out.
    auto start = Clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) state.SkipWithError("the probe did not fail its request");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_ProcessExitAfterSIGINT)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

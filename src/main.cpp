// Entry point: the command line; then run context, interrupt watcher, logger,
// one run (or the restore command), exit status.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http_client.h"
#include "app/application.h"
#include "app/options.h"
#include "app/restore.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/fd.h"
#include "utils/logger.h"
#include "utils/signals.h"

namespace {

using namespace kelvora;

// --help and --version: their text on standard output, status 0; 1 when it
// cannot be written.
int print(const std::string& text) {
  if (utils::WriteAll(STDOUT_FILENO, text)) return 0;
  std::string why = "kelvora: write error: " + std::string(std::strerror(errno)) + "\n";
  (void)utils::WriteAll(STDERR_FILENO, why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output makes writes fail (and be ignored where the
  // system ignores them) instead of ending the program.
  utils::IgnoreBrokenPipes();
  // The API key lives in this process's memory.
  utils::ForbidCoreDumps();

  // Read before anything else is set up, so that --help, --version and a wrong
  // command line have no other effect.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = app::ParseOptions(args);
  if (!options) {
    (void)utils::WriteAll(STDERR_FILENO, "kelvora: " + options.error().Text() + "\n" + std::string(app::TryHelpLine));
    return 2;
  }
  switch (options->command) {
    case app::Command::Help:
      return print(app::UsageText());
    case app::Command::Version:
      return print(app::VersionText());
    case app::Command::Run:
    case app::Command::Restore:
      break;
  }

  // libcurl's global set-up, once, before any thread exists.
  ai::HttpGlobal http;

  // Before any thread exists, so every thread inherits the blocked mask and
  // only the watcher ever takes these signals.
  utils::BlockInterruptSignals();

  // Never destroyed: the watcher may cancel it at any moment until the process
  // has ended, also while main returns.
  static utils::Context& ctx = *new utils::Context;
  utils::Logger logger = utils::NewLogger();
  // An interrupt that ends a computation at once ends the run as any
  // interrupted run ends.
  utils::StartInterruptWatcher(ctx, STDOUT_FILENO, std::string(app::InterruptMessage), [logger](int sig) {
    logger.Error("Application failed", {{"error", app::InterruptedError(sig)}});
  });
  if (auto st = http.Status(); !st) {
    logger.Error("Application failed", {{"error", st.error()}});
    return 1;
  }
  utils::Console console(STDIN_FILENO, STDOUT_FILENO);
  // After an interrupt nothing more is asked.
  console.StopWhenCancelled(&ctx);

  utils::Status result = [&]() -> utils::Status {
    // Nothing is meant to throw; should it all the same, the run still ends
    // through its one error line.
    try {
      // The restore gets the same run context, interrupt watcher, logger and
      // console as a run; its error ends the program as a run's does.
      if (options->command == app::Command::Restore) return app::RestoreBackup(ctx, logger, console, options->backup);
      app::Application application(ctx, logger, console,
                                   app::RunSettings{options->dryRun, options->model, options->keyFile});
      return application.Run();
    } catch (const std::bad_alloc&) {
      return utils::Fail("out of memory");
    } catch (const std::exception& e) {
      return utils::Fail(e.what());
    }
  }();
  if (!result) {
    logger.Error("Application failed", {{"error", result.error()}});
    // A run ended by an interrupt ends with that signal's status.
    if (ctx.Cancelled() && ctx.Signal() != 0) return 128 + ctx.Signal();
    return 1;
  }
  ctx.Cancel();
  return 0;
}

// Entry point: the command line; then run context, interrupt watcher, logger,
// one run (or the restore command), exit status.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/measure.h"
#include "app/options.h"
#include "app/plan.h"
#include "app/restore.h"
#include "app/run_result.h"
#include "transport/http_client.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/fd.h"
#include "utils/logger.h"
#include "utils/secrets.h"
#include "utils/signals.h"
#include "utils/text.h"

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

// --help, --version and --report, which need nothing set up: their exit
// status; nothing for the commands that do.
std::optional<int> answerAtOnce(const app::Options& options) {
  switch (options.command) {
    case app::Command::Help:
      return print(app::UsageText());
    case app::Command::Version:
      return print(app::VersionText());
    case app::Command::Report: {
      // Reads the measurements file alone: nothing else is set up.
      auto report = app::ReportCommand(options.json);
      if (report) return print(*report);
      (void)utils::WriteAll(STDERR_FILENO, "kelvora: " + report.error().Text() + "\n");
      return 1;
    }
    case app::Command::Run:
    case app::Command::Restore:
    case app::Command::Measure:
      break;
  }
  return std::nullopt;
}

// --plan's plan, read whole before anything is done: one that is not valid
// changes nothing and ends as a wrong command line does, with status 2.
std::expected<std::optional<app::Plan>, int> readPlan(const app::Options& options) {
  if (!options.plan) return std::nullopt;
  auto read = app::ReadPlan(*options.plan);
  if (read) return std::move(*read);
  (void)utils::WriteAll(STDERR_FILENO, "kelvora: " + read.error().Text() + "\n");
  if (options.result) {
    (void)app::WriteRunResult(*options.result, app::FormatRunResult({}, 2, read.error().Text()));
  }
  return std::unexpected(2);
}

// --measure: the measurement prints its own outcome; Ctrl-C ends it early.
int measure(utils::Context& ctx, const utils::Logger& logger, utils::Console& console, int seconds) {
  const int status = app::MeasureCommand(ctx, logger, console, seconds);
  if (status != 0 && ctx.Cancelled() && ctx.Signal() != 0) return 128 + ctx.Signal();
  ctx.Cancel();
  return status;
}

// The run, or the restore, which gets the same run context, interrupt
// watcher, logger and console as a run; `report` is what the run did.
utils::Status runOrRestore(utils::Context& ctx, const utils::Logger& logger, utils::Console& console,
                           const app::Options& options, std::optional<app::Plan> plan, app::RunReport& report) {
  // Nothing is meant to throw; should it all the same, the run still ends
  // through its one error line.
  try {
    // The restore's error ends the program as a run's does.
    if (options.command == app::Command::Restore) return app::RestoreBackup(ctx, logger, console, options.backup);
    app::RunSettings settings;
    settings.DryRun = options.dryRun;
    settings.Service = {options.model, options.maxTokens, options.timeout};
    settings.KeyFile = options.keyFile;
    settings.SavePlan = options.savePlan;
    settings.AppliedPlan = std::move(plan);
    settings.PlanFile = options.plan.value_or("");
    settings.Yes = options.yes;
    settings.InstallTLP = options.installTLP;
    app::Application application(ctx, logger, console, std::move(settings));
    auto ran = application.Run();
    report = application.Report();
    return ran;
  } catch (const std::bad_alloc&) {
    return utils::Fail("out of memory");
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
}

// The exit status of a run that ended with `result`, its error logged.
int runStatus(const utils::Context& ctx, const utils::Logger& logger, const utils::Status& result) {
  if (result) return 0;
  // After an interrupt, its message comes before the run's last line.
  if (ctx.Cancelled() && ctx.Signal() != 0) utils::AwaitInterruptMessage(utils::InterruptMessageTimeLimit);
  logger.Error("Application failed", {{"error", result.error()}});
  // A run ended by an interrupt ends with that signal's status.
  return ctx.Cancelled() && ctx.Signal() != 0 ? 128 + ctx.Signal() : 1;
}

// --result's report of the run, written to `file`; the exit status, 1 in
// place of 0 when it cannot be written.
int writeResult(const std::string& file, const utils::Logger& logger, const app::RunReport& report,
                const utils::Status& result, int status) {
  // The failure line as the log shows it: no secret in it.
  const std::optional<std::string> error =
      result ? std::nullopt : std::optional(utils::WithoutSecrets(result.error().Text()));
  // No secret in it, whatever a model echoed into the settings.
  const std::string text = utils::WithoutSecrets(app::FormatRunResult(report, status, error));
  if (auto written = app::WriteRunResult(file, text); !written) {
    logger.Error("Could not write the result", {{"error", written.error()}});
    if (status == 0) status = 1;
  }
  return status;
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
  if (std::optional<int> status = answerAtOnce(*options)) return *status;
  auto plan = readPlan(*options);
  if (!plan) return plan.error();

  // libcurl's global set-up, once, before any thread exists.
  transport::HttpGlobal http;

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
  // A terminal that is not UTF-8 shows the marks as ASCII.
  console.UseASCIIMarks(!utils::LocaleIsUTF8());
  // After an interrupt nothing more is asked.
  console.StopWhenCancelled(&ctx);

  if (options->command == app::Command::Measure) return measure(ctx, logger, console, options->measureSeconds);

  app::RunReport report;
  const utils::Status result = runOrRestore(ctx, logger, console, *options, std::move(*plan), report);
  int status = runStatus(ctx, logger, result);
  if (options->result) status = writeResult(*options->result, logger, report, result, status);
  if (status != 0) return status;
  ctx.Cancel();
  return 0;
}

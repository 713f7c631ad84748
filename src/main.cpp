// Entry point: run context, interrupt watcher, logger, one run, exit status.
#include <unistd.h>

#include <string>

#include "app/application.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/logger.h"
#include "utils/signals.h"

int main() {
  using namespace kelvora;

  // Before any thread exists, so every thread inherits the blocked mask and
  // only the watcher ever takes these signals.
  utils::BlockInterruptSignals();

  // Never destroyed: the watcher may cancel it at any moment until the process
  // has ended, also while main returns.
  static utils::Context& ctx = *new utils::Context;
  utils::StartInterruptWatcher(ctx, STDOUT_FILENO, std::string(app::InterruptMessage));

  utils::Logger logger = utils::NewLogger();
  utils::Console console(STDIN_FILENO, STDOUT_FILENO);
  app::Application application(ctx, logger, console);

  if (auto result = application.Run(); !result) {
    logger.Error("Application failed", {{"error", result.error()}});
    return 1;
  }
  ctx.Cancel();
  return 0;
}

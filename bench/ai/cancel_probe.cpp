// The configuration request as the program makes it, alone: signals blocked,
// the interrupt watcher cancelling the run context, one request to the
// address given, exit when it returns. The benchmark sends SIGINT to it.
#include <unistd.h>

#include <string>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/logger.h"
#include "utils/signals.h"

int main(int argc, char** argv) {
  using namespace kelvora;
  if (argc != 2) return 2;
  utils::BlockInterruptSignals();
  utils::Context ctx;
  utils::StartInterruptWatcher(ctx, STDOUT_FILENO, "\nInterrupted\n");
  utils::Logger logger = utils::NewLogger();
  types::AIConfig config;
  config.Provider = "groq";
  config.APIKey = "probe-key";
  config.Endpoint = argv[1];
  config.Model = "openai/gpt-oss-20b";
  config.MaxTokens = 1500;
  config.Temperature = 0.3;
  auto client = ai::NewClient(config, logger);
  auto reply = ai::ClientSteps(*client).makeRequest(ctx, "Generate TLP configuration in JSON format.");
  return reply ? 0 : 1;
}

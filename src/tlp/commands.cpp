#include "tlp/commands.h"

#include "utils/status_line.h"
#include "utils/text.h"

namespace kelvora::tlp {

utils::CommandResult RunWords(const std::vector<std::string>& words, std::chrono::milliseconds limit,
                              const std::string& waiting) {
  utils::CommandOptions options;
  options.TimeLimit = limit;
  utils::StatusLine status(waiting.empty() ? -1 : utils::StandardOutput, waiting);
  if (!waiting.empty()) options.Waiting = [&status] { status.Tick(); };
  return utils::RunCommand(words.front(), std::vector<std::string>(words.begin() + 1, words.end()), options);
}

std::string ProgramMessage(const utils::CommandResult& result) {
  std::string_view text = result.ErrorOutput;
  if (text.size() >= utils::ErrorOutputTailBytes) {
    // Only the tail was kept: start at the first whole line of it, or at
    // least at a whole character.
    if (std::size_t nl = text.find('\n'); nl != std::string_view::npos && nl + 1 < text.size()) {
      text.remove_prefix(nl + 1);
    } else {
      text.remove_prefix(utils::CharBoundaryAtOrAfter(text, 0));
    }
  }
  return std::string(utils::TrimSpace(text));
}

utils::Error FailureWithMessage(const utils::CommandResult& result) {
  std::string text = result.Output ? std::string("no error") : result.Output.error().Text();
  if (std::string message = ProgramMessage(result); !message.empty()) text += ": " + message;
  return utils::Error(std::move(text));
}

}  // namespace kelvora::tlp

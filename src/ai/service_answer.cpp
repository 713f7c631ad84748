#include "ai/service_answer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "ai/json_text.h"
#include "ai/request_body.h"
#include "ai/shown_text.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// The members read of a response: the reply's path in each dialect, the
// finish reason beside it, and the error object in the forms the services
// send.
const std::vector<std::string> errorPaths = {
    "error",
    "error/code",
    "error/message",
    "error/failed_generation",
    "error/metadata/raw",
    "error/details/#*",
    "error/details/#*/@type",
    "error/details/#*/retryDelay",
    "error/details/#*/violations/#*",
    "error/details/#*/violations/#*/quotaId",
};
const std::vector<std::string> chatPaths = {
    "",
    "choices",
    "choices/#0",
    "choices/#0/message",
    "choices/#0/message/content",
    "choices/#0/message/reasoning",
    "choices/#0/message/reasoning_content",
    "choices/#0/finish_reason",
    "choices/#0/error",
    "choices/#0/error/code",
    "choices/#0/error/message",
};
const std::vector<std::string> geminiPaths = {
    "",
    "candidates",
    "candidates/#0",
    "candidates/#0/content",
    "candidates/#0/content/parts",
    "candidates/#0/content/parts/#*",
    "candidates/#0/content/parts/#*/text",
    "candidates/#0/content/parts/#*/thought",
    "candidates/#0/finishReason",
};

// What differs between the dialects' replies besides the reply's own path.
struct DialectShape {
  const std::vector<std::string>& Paths;
  std::string List;          // the array of choices or candidates
  std::string FinishReason;  // the member of the first one that says why it ended
  std::string CutReason;     // its value when the answer was cut at the token limit
};

const DialectShape& shapeOf(Dialect dialect) {
  static const DialectShape chat{chatPaths, "choices", "finish_reason", "length"};
  static const DialectShape generate{geminiPaths, "candidates", "finishReason", "MAX_TOKENS"};
  return dialect == Dialect::GenerateContent ? generate : chat;
}

std::vector<std::string> pathsFor(Dialect dialect) {
  std::vector<std::string> paths = shapeOf(dialect).Paths;
  paths.insert(paths.end(), errorPaths.begin(), errorPaths.end());
  return paths;
}

constexpr std::string_view retryInfoType = "type.googleapis.com/google.rpc.RetryInfo";
constexpr std::string_view quotaFailureType = "type.googleapis.com/google.rpc.QuotaFailure";

// The values found, looked at by path.
class Found {
 public:
  explicit Found(std::map<std::string, JSONValue> values) : values_(std::move(values)) {}

  const JSONValue* At(const std::string& path) const {
    auto it = values_.find(path);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool Is(const std::string& path, JSONKind kind) const {
    const JSONValue* v = At(path);
    return v != nullptr && v->Kind == kind;
  }
  // Absent, or JSON null: the same for a member that is wanted.
  bool Missing(const std::string& path) const { return At(path) == nullptr || Is(path, JSONKind::Null); }
  // The string at `path`, or nullopt.
  std::optional<std::string> Text(const std::string& path) const {
    if (!Is(path, JSONKind::String)) return std::nullopt;
    return At(path)->Text;
  }
  std::string& Take(const std::string& path) { return values_[path].Text; }

 private:
  std::map<std::string, JSONValue> values_;
};

// The error object at `at` ("error", or a choice's "error"): its numeric
// code as a status, when it has one, and its message.
struct ErrorObject {
  std::optional<long> Code;
  std::optional<std::string> Message;
};

ErrorObject errorObject(const Found& found, const std::string& at) {
  ErrorObject e;
  e.Message = found.Text(at + "/message");
  // An integer counts, also written as a string as some providers behind
  // OpenRouter do ("429"); 429.5 and "rate_limit_exceeded" do not.
  if (const JSONValue* code = found.At(at + "/code");
      code != nullptr && (code->Kind == JSONKind::Number || code->Kind == JSONKind::String)) {
    if (int64_t n = utils::ParseInt64(code->Text); n >= 100 && n <= 599 && code->Text == std::to_string(n)) e.Code = n;
  }
  return e;
}

// What the error object "error" says besides its status and message: the
// wait it asks for and whether a daily quota is used up.
void readDetails(const Found& found, ServiceAnswer& answer) {
  if (auto message = found.Text("error/message"); message && message->find("per-day") != std::string::npos)
    answer.DailyQuota = true;
  for (std::size_t i = 0;; ++i) {
    const std::string detail = "error/details/#" + std::to_string(i);
    if (found.At(detail) == nullptr) break;
    const std::optional<std::string> type = found.Text(detail + "/@type");
    if (type == retryInfoType) {
      if (auto delay = found.Text(detail + "/retryDelay")) answer.RetryDelay = parseDuration(*delay);
    } else if (type == quotaFailureType) {
      for (std::size_t j = 0;; ++j) {
        const std::string violation = detail + "/violations/#" + std::to_string(j);
        if (found.At(violation) == nullptr) break;
        if (auto quota = found.Text(violation + "/quotaId"); quota && quota->find("PerDay") != std::string::npos)
          answer.DailyQuota = true;
      }
    }
  }
}

// The whole number after `label` in `text` ("Limit 8000", "Requested ~4251"),
// or nullopt.
std::optional<int64_t> numberAfter(std::string_view text, std::string_view label) {
  std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + label.size());
  if (rest.starts_with('~')) rest.remove_prefix(1);
  std::string_view digits = utils::LeadingDigits(rest);
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  return static_cast<int64_t>(*utils::ParseDecimal(digits));
}

// What the message of a refusal says of the budget, the model and the wait.
void readMessage(const types::AIConfig& config, long status, std::string_view message, ServiceAnswer& answer) {
  const std::string lower = utils::ToLower(message);
  if ((status == 413 || status == 429) && lower.find("tokens per minute") != std::string::npos) {
    auto limit = numberAfter(message, "Limit ");
    auto requested = numberAfter(message, "Requested ");
    if (limit && requested) answer.OverLimit = TokenLimit{*limit, *requested};
  }
  if (status == 402) answer.Affordable = numberAfter(message, "can only afford ");
  if (std::size_t at = lower.find("try again in "); at != std::string::npos && !answer.RetryDelay) {
    std::string_view rest = message.substr(at + 13);
    rest = rest.substr(0, rest.find_first_of(" ,;\n"));
    if (rest.ends_with('.')) rest.remove_suffix(1);
    answer.RetryDelay = parseMessageDuration(rest);
  }
  if (config.Provider == types::AIProviderGemini && status == 429 && lower.find("limit: 0,") != std::string::npos)
    answer.NoFreeTier = true;
}

// A 404 that says the model is not there, in the words of Groq, OpenRouter,
// Gemini and the local servers.
bool noSuchModel(const types::AIConfig& config, const Found& found, std::string_view message) {
  if (found.Text("error/code") == "model_not_found") return true;
  const std::string lower = utils::ToLower(message);
  const bool aboutModel = lower.find("model") != std::string::npos ||
                          (!config.Model.empty() && message.find(config.Model) != std::string_view::npos);
  for (std::string_view phrase : {"does not exist", "is not a valid model id", "not found", "no endpoints found"})
    if (aboutModel && lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string NoSuchModelText(std::string_view model) {
  return "the service has no model " + std::string(model) + "; pick another with --model";
}

std::string NoFreeTierText(std::string_view model) {
  return "the model " + std::string(model) +
         " has no free tier on Gemini; pick another with --model, or use a key of a project with billing";
}

std::optional<std::chrono::milliseconds> parseMessageDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0 || n > 16) return std::nullopt;
    std::string number(text.substr(0, n));
    if (std::count(number.begin(), number.end(), '.') > 1 || number.front() == '.' || number.back() == '.')
      return std::nullopt;
    text.remove_prefix(n);
    double unit = 0;
    for (auto [name, ms] : {std::pair<std::string_view, double>{"ms", 1}, {"h", 3600000}, {"m", 60000}, {"s", 1000}}) {
      if (text.starts_with(name)) {
        unit = ms;
        text.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return std::nullopt;
    total += std::strtod(number.c_str(), nullptr) * unit;
  }
  if (total > 86400000.0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(total)));
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (!text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  std::string_view whole = text.substr(0, text.find('.'));
  const bool dotted = whole.size() < text.size();
  std::string_view fraction = dotted ? text.substr(whole.size() + 1) : std::string_view();
  // A dot is followed by digits.
  if (whole.size() > 9 || !utils::AllDigits(whole) || fraction.size() > 9 ||
      (dotted && !utils::AllDigits(fraction)))
    return std::nullopt;
  int64_t ms = utils::ParseInt64(whole) * 1000;
  std::string nanos(fraction);
  nanos.resize(9, '0');
  int64_t ns = utils::ParseInt64(nanos);
  ms += (ns + 999999) / 1000000;
  return std::chrono::milliseconds(ms);
}

namespace {

// What a dialect's reader found in the first choice or candidate.
enum class ReplyRead { Text, NoText, BadShape, ChoiceError };

// Every text part of the first candidate that is not a thought, in order;
// parts of other kinds (a thought signature alone, inline data) hold no text
// of the reply.
ReplyRead readGenerateContentReply(Found& found, ModelReply& reply) {
  const std::string content = "candidates/#0/content";
  if (found.Missing(content)) return ReplyRead::NoText;
  if (!found.Is(content, JSONKind::Object)) return ReplyRead::BadShape;
  const std::string parts = content + "/parts";
  if (found.Missing(parts)) return ReplyRead::NoText;
  if (!found.Is(parts, JSONKind::Array)) return ReplyRead::BadShape;
  bool hasText = false;
  for (std::size_t i = 0;; ++i) {
    const std::string part = parts + "/#" + std::to_string(i);
    if (found.At(part) == nullptr) break;
    if (!found.Is(part, JSONKind::Object)) return ReplyRead::BadShape;
    if (found.At(part + "/text") == nullptr) continue;
    if (!found.Is(part + "/text", JSONKind::String)) return ReplyRead::BadShape;
    if (found.Is(part + "/thought", JSONKind::Boolean) && found.At(part + "/thought")->Text == "true") continue;
    reply.Text += found.Take(part + "/text");
    hasText = true;
  }
  return hasText ? ReplyRead::Text : ReplyRead::NoText;
}

// The first choice's message content; when it is empty, the object a
// thinking model behind a local server gave with its thoughts instead.
ReplyRead readChatReply(Found& found, ModelReply& reply, bool atLimit) {
  // OpenRouter's model failed after the request was taken.
  if (reply.FinishReason == "error") return ReplyRead::ChoiceError;
  const std::string message = "choices/#0/message";
  if (!found.Is(message, JSONKind::Object)) return ReplyRead::BadShape;
  const std::string text = message + "/content";
  if (!found.Missing(text) && !found.Is(text, JSONKind::String)) return ReplyRead::BadShape;
  if (!atLimit && (found.Missing(text) || found.At(text)->Text.empty())) {
    for (std::string_view member : {"reasoning", "reasoning_content"}) {
      std::optional<std::string> thoughts = found.Text(message + "/" + std::string(member));
      if (!thoughts || !replyObject(withoutThinkingBlock(*thoughts))) continue;
      reply.Text = std::move(*thoughts);
      reply.ReadFrom = member;
      return ReplyRead::Text;
    }
  }
  if (found.Missing(text)) return ReplyRead::NoText;
  reply.Text = std::move(found.Take(text));
  return ReplyRead::Text;
}

// The answer of a status other than 200: the service's error, whatever the
// body holds, and what its message says of the exchange.
ServiceAnswer refusalAnswer(const types::AIConfig& config, Dialect dialect, long status, std::string_view body,
                            utils::Result<std::map<std::string, JSONValue>> read) {
  ServiceAnswer answer;
  answer.Status = status;
  utils::Error err("API request failed with status " + std::to_string(status) + ": " + shownText(body, config.APIKey));
  if (read) {
    Found found(std::move(*read));
    if (dialect == Dialect::ChatCompletions && status == 400 &&
        found.Text("error/code") == "json_validate_failed") {
      if (auto generated = found.Text("error/failed_generation")) {
        ModelReply reply;
        reply.Text = std::move(*generated);
        reply.RefusedAsJSON = true;
        answer.Reply = std::move(reply);
        answer.Status = 0;
        return answer;
      }
    }
    readDetails(found, answer);
    // Most services write {"error":{"message":…}}, LM Studio {"error":"…"}.
    if (auto message = found.Text("error/message")) {
      answer.Message = std::move(*message);
    } else if (auto text = found.Text("error")) {
      answer.Message = std::move(*text);
    }
    // OpenRouter passes a provider's refusal on in the provider's words.
    if (auto raw = found.Text("error/metadata/raw")) answer.Message += "\n" + *raw;
    readMessage(config, status, answer.Message, answer);
    if (status == 404 && noSuchModel(config, found, answer.Message)) err = utils::Error(NoSuchModelText(config.Model), std::move(err));
  }
  if (answer.NoFreeTier) err = utils::Error(NoFreeTierText(config.Model), std::move(err));
  if (answer.DailyQuota && !answer.NoFreeTier) err = utils::Error(std::string(DailyQuotaText), std::move(err));
  answer.Reply = std::unexpected(std::move(err));
  return answer;
}

}  // namespace

ServiceAnswer readServiceAnswer(const types::AIConfig& config, long status, std::string_view body) {
  const Dialect dialect = DialectOf(config);
  const DialectShape& shape = shapeOf(dialect);
  auto read = readJSONPaths(body, pathsFor(dialect));
  if (status != 200) return refusalAnswer(config, dialect, status, body, std::move(read));

  ServiceAnswer answer;
  auto shown = [&](std::string_view text) { return shownText(text, config.APIKey); };
  auto fail = [&](utils::Error err) {
    answer.Reply = std::unexpected(std::move(err));
    return answer;
  };
  if (!read) {
    // The reader's text quotes what it last read of the body.
    return fail(utils::Error("failed to parse response JSON",
                             utils::Error(utils::TrimSpace(body).empty() ? std::string("unexpected end of JSON input")
                                                                         : shown(read.error().Text()))));
  }
  Found found(std::move(*read));
  if (const JSONValue* root = found.At("");
      root != nullptr && root->Kind != JSONKind::Object && root->Kind != JSONKind::Null) {
    return fail(utils::Error("failed to parse response JSON",
                             utils::Error(std::string("json: cannot unmarshal ") + jsonKindName(root->Kind) +
                                          " into an object")));
  }

  // An error reported in a 200 body (or in the first choice) is the
  // service's error, with its own code as the status when it gives one.
  auto serviceError = [&](const std::string& at) {
    ErrorObject e = found.Is(at, JSONKind::Object) ? errorObject(found, at) : ErrorObject{};
    answer.Status = e.Code.value_or(status);
    if (at == "error") readDetails(found, answer);
    if (e.Message && e.Message->find("per-day") != std::string::npos) answer.DailyQuota = true;
    if (e.Message) {
      answer.Message = *e.Message;
      readMessage(config, answer.Status, answer.Message, answer);
    }
    utils::Error err("API request failed with status " + std::to_string(answer.Status) + ": " +
                     shown(e.Message ? std::string_view(*e.Message) : body));
    if (answer.DailyQuota) err = utils::Error(std::string(DailyQuotaText), std::move(err));
    return fail(std::move(err));
  };
  if (found.Is("error", JSONKind::Object)) return serviceError("error");

  // The first choice or candidate, an object in a non-empty array.
  const std::string first = shape.List + "/#0";
  const utils::Error unexpected("unexpected response format");
  if (!found.Is(shape.List, JSONKind::Array) || !found.Is(first, JSONKind::Object)) return fail(unexpected);
  ModelReply reply;
  if (auto reason = found.Text(first + "/" + shape.FinishReason)) reply.FinishReason = *reason;
  // At the token limit the reply is cut, whatever text came before the cut.
  const bool atLimit = reply.FinishReason == shape.CutReason;
  const ReplyRead got = dialect == Dialect::GenerateContent ? readGenerateContentReply(found, reply)
                                                            : readChatReply(found, reply, atLimit);
  if (got == ReplyRead::ChoiceError) return serviceError(first + "/error");
  if (got == ReplyRead::BadShape || (got == ReplyRead::NoText && !atLimit)) return fail(unexpected);
  reply.CutAtTokenLimit = atLimit;
  answer.Reply = std::move(reply);
  return answer;
}

}  // namespace kelvora::ai

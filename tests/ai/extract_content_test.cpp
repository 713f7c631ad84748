/*
 * Table-driven checks of how the body of an AI service's answer becomes reply text with a cut
 * flag, or else an error message. Each test fills an array of bodies with their expected outcomes
 * and passes it to check together with a provider name. That name is what selects the dialect:
 * groq, custom and openrouter are read along choices, message, content, while gemini is read along
 * candidates, content, parts, text. Error messages are compared as whole strings, so rewording one
 * in the client or the JSON parser makes rows here fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

// One body and the outcome it must give. The tables fill this by position, so swapping two of the
// string members would still compile and silently change what the rows mean.
struct Case {
  // Printed with a failure to tell which row it came from.
  const char* name;
  std::string body;
  std::string reply;  // when err is empty
  // Empty means the body must be accepted, so a row with both reply and err empty expects a
  // success whose text is empty, not a failure.
  std::string err;
  // Compared only on rows that expect success. Rows that leave it out expect false, so they also
  // prove that a complete reply is not reported as cut.
  bool cut = false;  // a reply cut at the token limit (with the text before the cut)
};

// Runs the rows from begin up to, but not including, end against one client, so a caller can pass
// just part of a table. A row that succeeds where it should fail, or the reverse, ends the run,
// because the ASSERT macros return from this function; a wrong text or flag is recorded and the
// next row still runs.
void check(const std::string& provider, const Case* begin, const Case* end) {
  // Declared before the client and so destroyed after it, since the client's logger is built on
  // this object's descriptor.
  kelvora::testing::CapturedOutput out;
  types::AIConfig config;
  // The only setting changed from its default, so a difference between two runs of the same table
  // can come only from the provider.
  config.Provider = provider;
  Client client(config, utils::NewLoggerWithOutput(out.Fd()));
  for (const Case* c = begin; c != end; ++c) {
    // Without the row's name a failure would show only a line in this loop, which is the same for
    // the whole table.
    SCOPED_TRACE(c->name);
    auto r = ClientSteps(client).extractContent(c->body);
    if (c->err.empty()) {
      // This has to be an ASSERT, as the lines below read the value. The streamed error is
      // evaluated only when the assertion fails, which is just when there is one.
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Text, c->reply);
      EXPECT_EQ(r->CutAtTokenLimit, c->cut);
    } else {
      // The mirror of the branch above: the text is printed only if a value came back, and the
      // return keeps error() from being called on a success.
      ASSERT_FALSE(r.has_value()) << r->Text;
      EXPECT_EQ(r.error().Text(), c->err);
    }
  }
}

TEST(ExtractContentTest, ChatCompletionsPath) {
  // Expected for a body that parses as an object, or is null, but does not lead to usable content.
  // A body that is broken JSON or has another top-level type gets the "failed to parse response
  // JSON" prefix instead.
  const std::string unexpected = "unexpected response format";
  // With finish_reason "length", content that is null, missing or empty is a success with empty
  // text and the cut flag set, but content of 7 is still an error, and null content with "stop" is
  // one too. Byte ff and lone surrogates each become ef bf bd. The literal "a\xff" "b" is split
  // because the hex escape would otherwise take the b as another digit. Parse errors count columns
  // from 1: the body cut short has 11 characters, so its end is column 12.
  const Case cases[] = {
      {"smallest accepted", R"({"choices":[{"message":{"content":"OK"}}]})", "OK", ""},
      {"only the first choice", R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       "first", ""},
      {"other members ignored", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],"usage":{}})",
       "hi", ""},
      {"empty content", R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {"escapes decoded", R"({"choices":[{"message":{"content":"caf\u00e9\n\"q\""}}]})", "caf\xc3\xa9\n\"q\"", ""},
      {"white space around", " \n{\"choices\":[{\"message\":{\"content\":\"pad\"}}]}\n ", "pad", ""},
      {"invalid UTF-8 inside a string", "{\"choices\":[{\"message\":{\"content\":\"a\xff" "b\"}}]}", "a\xef\xbf\xbd" "b", ""},
      {"lone surrogate escapes", R"({"choices":[{"message":{"content":"a\ud800b\udc00c\ud83d\ude00"}}]})",
       "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xf0\x9f\x98\x80", ""},
      {"an escaped backslash before u is no escape", R"({"choices":[{"message":{"content":"\\ud800"}}]})",
       "\\ud800", ""},
      {"a number beyond a double in an ignored member",
       R"({"usage":{"cost":1e400,"big":-1e999},"choices":[{"message":{"content":"OK"}}]})", "OK", ""},
      {"a reasoning member beside the content",
       R"({"choices":[{"message":{"role":"assistant","content":"OK","reasoning":"The user wants a status."},)"
       R"("finish_reason":"stop"}]})",
       "OK", ""},
      {"cut at the token limit while reasoning",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"reasoning":"Let me think"},)"
       R"("finish_reason":"length"}],"usage":{"completion_tokens":1500}})",
       "", "", true},
      {"no content, cut at the token limit", R"({"choices":[{"message":{"role":"assistant"},"finish_reason":"length"}]})",
       "", "", true},
      {"content cut short at the token limit is cut",
       R"({"choices":[{"message":{"content":"{\"settings\": {"},"finish_reason":"length"}]})", "{\"settings\": {", "",
       true},
      {"empty content at the token limit is cut",
       R"({"choices":[{"message":{"role":"assistant","content":"","reasoning":"Let me"},"finish_reason":"length"}]})",
       "", "", true},
      {"number content at the token limit", R"({"choices":[{"message":{"content":7},"finish_reason":"length"}]})", "",
       unexpected},
      {"a member given twice counts as its last",
       R"({"choices":[{"message":{"content":"first"}}],"choices":[{"message":{"content":"last"}}]})", "last", ""},
      {"null content with another finish reason", R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})",
       "", unexpected},
      {"empty choices", R"({"choices":[]})", "", unexpected},
      {"choices not an array", R"({"choices":{"message":{"content":"OK"}}})", "", unexpected},
      {"choice not an object", R"({"choices":[1]})", "", unexpected},
      {"message not an object", R"({"choices":[{"message":"OK"}]})", "", unexpected},
      {"no content", R"({"choices":[{"message":{}}]})", "", unexpected},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", "", unexpected},
      {"number content", R"({"choices":[{"message":{"content":7}}]})", "", unexpected},
      {"member names are exact", R"({"Choices":[{"message":{"content":"OK"}}]})", "", unexpected},
      {"the other dialect", R"({"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})", "", unexpected},
      {"null counts as an empty object", "null", "", unexpected},
      {"empty body", "", "", "failed to parse response JSON: unexpected end of JSON input"},
      {"array", "[]", "", "failed to parse response JSON: json: cannot unmarshal array into an object"},
      {"string", R"("OK")", "", "failed to parse response JSON: json: cannot unmarshal string into an object"},
      {"number", "42", "", "failed to parse response JSON: json: cannot unmarshal number into an object"},
      {"cut short", R"({"choices":)", "",
       "failed to parse response JSON: parse error at line 1, column 12: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"two objects", R"({"a":1} {"b":2})", "",
       "failed to parse response JSON: parse error at line 1, column 9: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
  };
  check("groq", std::begin(cases), std::end(cases));
  // One row is enough to show that this provider is read in the same dialect; the edge cases are
  // already covered by the run above.
  check("custom", std::begin(cases), std::begin(cases) + 1);
}

// An error the service reports in a 200 body, or in the first choice, is the
// service's error in its own words, with its code as the status.
TEST(ExtractContentTest, ErrorsInA200Body) {
  // Kept in a variable because its row needs it twice: an error without a message is reported with
  // the entire body as its text, and without a code the status stays 200.
  const std::string body = R"({"choices":[{"finish_reason":"error","message":{"content":""}}]})";
  // A code becomes the status whether it is a number, as 500, or digits in a string, as "429";
  // "overloaded_error" is neither, so 200 is reported. The daily quota row keeps its 429 and the
  // service's words but gains a prefix of its own. A null error member does not stop the reply
  // from being read.
  const Case cases[] = {
      {"an error object", testing::OpenRouterErrorIn200(502, "Provider returned error").Body, "",
       "API request failed with status 502: Provider returned error"},
      {"a choice that ended with an error", testing::OpenRouterChoiceError(503, "Provider returned error").Body, "",
       "API request failed with status 503: Provider returned error"},
      {"the daily quota", testing::OpenRouterDailyQuota(true).Body, "",
       "the free daily quota is used up: API request failed with status 429: Rate limit exceeded: "
       "free-models-per-day. Add 10 credits to unlock 1000 free model requests per day"},
      {"a code in a string", R"({"error":{"message":"Rate limited","type":"rate_limit_error","code":"429"}})", "",
       "API request failed with status 429: Rate limited"},
      {"a code that is no status", R"({"error":{"message":"Overloaded","code":"overloaded_error"}})", "",
       "API request failed with status 200: Overloaded"},
      {"no message: the whole body", R"({"error":{"code":500}})", "",
       R"(API request failed with status 500: {"error":{"code":500}})"},
      {"a choice's error without words", body, "", "API request failed with status 200: " + body},
      {"a null error is no error", R"({"error":null,"choices":[{"message":{"content":"OK"}}]})", "OK", ""},
  };
  check("openrouter", std::begin(cases), std::end(cases));
}

TEST(ExtractContentTest, GenerateContentPath) {
  const std::string unexpected = "unexpected response format";
  // Texts are joined with nothing between them, so the pieces {"a": and 1} give {"a":1}. A part is
  // left out as a thought only if thought is the boolean true; false and the string "true" leave
  // it in. A part without text is passed over, but one that is not an object, or whose text is
  // null, fails the whole reply even after good text. Finding no text is an error unless
  // finishReason is MAX_TOKENS, which makes it an empty, cut success.
  const Case cases[] = {
      {"smallest accepted", R"({"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})", "OK", ""},
      {"every text part, in order", R"({"candidates":[{"content":{"parts":[{"text":"one"},{"text":"two"}]}}]})",
       "onetwo", ""},
      {"thoughts are not the reply",
       R"({"candidates":[{"content":{"parts":[{"text":"Let me think.","thought":true},)"
       R"({"text":"{\"a\":","thoughtSignature":"CiQB"},{"text":"1}"}]},"finishReason":"STOP"}]})",
       "{\"a\":1}", ""},
      {"a thought that is not true is text",
       R"({"candidates":[{"content":{"parts":[{"text":"a","thought":false},{"text":"b","thought":"true"}]}}]})", "ab",
       ""},
      {"a part of another kind between them",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"thoughtSignature":"CiQB"},{"text":"b"}]}}]})", "ab", ""},
      {"only the first candidate", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{}}]})", "a", ""},
      {"first part without text", R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":"two"}]}}]})", "two",
       ""},
      {"thoughts alone", R"({"candidates":[{"content":{"parts":[{"text":"hm","thought":true}]},"finishReason":"STOP"}]})",
       "", unexpected},
      {"a later part not an object", R"({"candidates":[{"content":{"parts":[{"text":"a"},"b"]}}]})", "", unexpected},
      {"empty parts", R"({"candidates":[{"content":{"parts":[]}}]})", "", unexpected},
      {"part not an object", R"({"candidates":[{"content":{"parts":["OK"]}}]})", "", unexpected},
      {"content not an object", R"({"candidates":[{"content":[{"parts":[{"text":"OK"}]}]}]})", "", unexpected},
      {"empty candidates", R"({"candidates":[]})", "", unexpected},
      {"no content at the token limit",
       R"({"candidates":[{"finishReason":"MAX_TOKENS","index":0}],"usageMetadata":{"promptTokenCount":212,)"
       R"("totalTokenCount":1711,"thoughtsTokenCount":1499},"modelVersion":"gemini-flash-latest"})",
       "", "", true},
      {"content without parts at the token limit",
       R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS","index":0}]})", "", "", true},
      {"empty parts at the token limit", R"({"candidates":[{"content":{"parts":[]},"finishReason":"MAX_TOKENS"}]})",
       "", "", true},
      {"no content for another reason", R"({"candidates":[{"finishReason":"SAFETY"}]})", "", unexpected},
      {"only thoughts at the token limit",
       R"({"candidates":[{"content":{"parts":[{"text":"First the governors","thought":true}]},)"
       R"("finishReason":"MAX_TOKENS"}]})",
       "", "", true},
      {"partial text at the token limit",
       R"({"candidates":[{"content":{"parts":[{"text":"{\"settings\": {\"TLP_"}]},"finishReason":"MAX_TOKENS"}]})",
       "{\"settings\": {\"TLP_", "", true},
      {"empty text at the token limit", R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"MAX_TOKENS"}]})",
       "", "", true},
      {"text not a string", R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", "", unexpected},
      {"the other dialect", R"({"choices":[{"message":{"content":"OK"}}]})", "", unexpected},
  };
  check("gemini", std::begin(cases), std::end(cases));
}

// Whatever is skipped costs no memory of its own: a reply beside a member
// nested a million levels deep, or a million empty objects, is read.
TEST(ExtractContentTest, DeepAndWideIgnoredMembers) {
  // Large enough that a reader calling itself once per level would need a million stack frames for
  // the nested body.
  const std::size_t levels = 1000000;
  // As many closing brackets as opening ones, so this is valid JSON of 2,000,000 characters and
  // can be refused only for being an array.
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  std::string flat = "[";
  // The first element takes no comma, so three levels would give [{},{},{}]; a leading comma would
  // make the JSON invalid and the row would fail for the wrong reason.
  for (std::size_t i = 0; i < levels; ++i) flat += i == 0 ? "{}" : ",{}";
  flat += "]";
  // The padding stands before choices in the first row, so it must be passed to reach the reply,
  // and after it in the second. The last row expects the same message as the short body [] in the
  // chat table, so depth must not change how a top-level array is refused.
  const Case cases[] = {
      {"nested arrays", R"({"padding":)" + nested + R"(,"choices":[{"message":{"content":"OK"}}]})", "OK", ""},
      {"empty objects", R"({"choices":[{"message":{"content":"OK"}}],"padding":)" + flat + "}", "OK", ""},
      {"nested arrays as the whole body", nested, "",
       "failed to parse response JSON: json: cannot unmarshal array into an object"},
  };
  check("groq", std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace kelvora::ai

#include <gtest/gtest.h>

#include <string>

#include "ai/client.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

struct Case {
  const char* name;
  std::string body;
  std::string reply;  // when err is empty
  std::string err;
};

void check(const std::string& provider, const Case* begin, const Case* end) {
  kelvora::testing::CapturedOutput out;
  types::AIConfig config;
  config.Provider = provider;
  Client client(config, utils::NewLoggerWithOutput(out.Fd()));
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    auto r = client.extractContent(c->body);
    if (c->err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c->reply);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().Text(), c->err);
    }
  }
}

TEST(ExtractContentTest, ChatCompletionsPath) {
  const std::string unexpected = "unexpected response format";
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
  check("custom", std::begin(cases), std::begin(cases) + 1);
}

TEST(ExtractContentTest, GenerateContentPath) {
  const std::string unexpected = "unexpected response format";
  const Case cases[] = {
      {"smallest accepted", R"({"candidates":[{"content":{"parts":[{"text":"OK"}]}}]})", "OK", ""},
      {"first part wins", R"({"candidates":[{"content":{"parts":[{"text":"one"},{"text":"two"}]}}]})", "one", ""},
      {"only the first candidate", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{}}]})", "a", ""},
      {"first part without text", R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":"two"}]}}]})", "",
       unexpected},
      {"empty parts", R"({"candidates":[{"content":{"parts":[]}}]})", "", unexpected},
      {"part not an object", R"({"candidates":[{"content":{"parts":["OK"]}}]})", "", unexpected},
      {"content not an object", R"({"candidates":[{"content":[{"parts":[{"text":"OK"}]}]}]})", "", unexpected},
      {"empty candidates", R"({"candidates":[]})", "", unexpected},
      {"text not a string", R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", "", unexpected},
      {"the other dialect", R"({"choices":[{"message":{"content":"OK"}}]})", "", unexpected},
  };
  check("gemini", std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace kelvora::ai

#include "ai/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::ai {
namespace {

TEST(ShownTextTest, KeyIsMaskedInEveryJSONSpelling) {
  const std::string key = "sk-or-v1/9c1e";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"as written", "Invalid API Key: sk-or-v1/9c1e.", "Invalid API Key: [redacted]."},
      {"dashes as \\u escapes", R"(key sk\u002dor\u002Dv1/9c1e)", "key [redacted]"},
      {"the slash escaped", R"(key sk-or-v1\/9c1e)", "key [redacted]"},
      {"every character escaped",
       R"(\u0073\u006b\u002d\u006f\u0072\u002d\u0076\u0031\u002f\u0039\u0063\u0031\u0065)", "[redacted]"},
      {"twice, back to back", "sk-or-v1/9c1esk-or-v1/9c1e", "[redacted][redacted]"},
      {"a part of it is no key", "sk-or-v1/9c1", "sk-or-v1/9c1"},
      {"a backslash that escapes nothing of it", R"(sk-or-v1\n9c1e)", R"(sk-or-v1\n9c1e)"},
      {"after a lone backslash", R"(\sk-or-v1/9c1e)", R"(\[redacted])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskKey(c.in, key), c.out);
  }
  // Keys shorter than any a service issues are left alone.
  EXPECT_EQ(maskKey("status 401: key 1 rejected", "1"), "status 401: key 1 rejected");
  EXPECT_EQ(maskKey("1234567 and 12345678", "1234567"), "1234567 and 12345678");
  EXPECT_EQ(maskKey("1234567 and 12345678", "12345678"), "1234567 and [redacted]");
}

TEST(ShownTextTest, LongTextsAreCutWithTheirWholeSize) {
  EXPECT_EQ(boundedText(std::string(4096, 'a'), 4096), std::string(4096, 'a'));
  EXPECT_EQ(boundedText(std::string(4097, 'a'), 4097), std::string(4096, 'a') + " ... [4096 of 4097 bytes shown]");
  // Not inside a character: "é" is two bytes, starting at byte 4095.
  std::string accented = std::string(4095, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(boundedText(accented, 9999), std::string(4095, 'a') + " ... [4095 of 9999 bytes shown]");
  // The size noted is that of the text as it came, before the key was masked.
  const std::string key = "sk-0123456789abcdef";
  std::string body = key + std::string(5000, 'b');
  EXPECT_EQ(shownText(body, key), "[redacted]" + std::string(4086, 'b') + " ... [4096 of 5019 bytes shown]");
}

TEST(ShownTextTest, ErrorChainsAreMaskedPhraseByPhrase) {
  const std::string key = "gsk_0123456789";
  utils::Error err("parse \"http://h/gsk_0123456789/%zz\"", utils::Error("invalid URL escape \"%zz\""));
  utils::Error masked = maskKeyInError(err, key);
  EXPECT_EQ(masked.Text(), "parse \"http://h/[redacted]/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(masked.Phrase(), "parse \"http://h/[redacted]/%zz\"");
  // A key cut in two by the chain's ": " is still a key to the reader.
  utils::Error split("gsk_01234", utils::Error("56789"));
  EXPECT_EQ(maskKeyInError(split, "gsk_01234: 56789").Text(), "[redacted]");
}

}  // namespace
}  // namespace kelvora::ai

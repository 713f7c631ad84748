#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "config/rules.h"
#include "support/ai_service/stand_in_service.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

using types::StringMap;

// Builds the expected form of a logged value with the quoting helper from utils. A text with
// spaces gets quotes and escapes, while a plain run such as 200 times "x" stays bare, so expected
// lines must use this for any value that may need quoting.
std::string q(std::string_view text) { return utils::QuoteIfNeeded(text); }

// A complete reply with all four members: description, settings, rationale and warnings. Tests
// wrap it in prose, fences or thoughts and expect the same result, so a change here must be
// repeated in exampleSettings and in the literal description, rationale and warning of the
// accepted cases.
const std::string exampleObject =
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", \"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", \"DISK_APM_LEVEL_ON_AC\": \"254\", "
    "\"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", \"WIFI_PWR_ON_BAT\": \"on\", "
    "\"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": \"Max performance on AC\"}, "
    "\"warnings\": [\"Monitor temperatures\"]}";

// The settings of exampleObject after parsing. It already holds TLP_ENABLE, so nothing is added
// and the count stays 8, the number GenerateConfigPaths expects in settings_count.
const StringMap exampleSettings = {
    {"TLP_ENABLE", "1"},          {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
    {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
    {"DISK_APM_LEVEL_ON_AC", "254"}, {"DISK_APM_LEVEL_ON_BAT", "128"},
    {"WIFI_PWR_ON_AC", "off"},    {"WIFI_PWR_ON_BAT", "on"},
    {"USB_AUTOSUSPEND", "1"},
};

// Compared as a vector, so the order counts. The first entry is the wording used when
// generateFallbackConfig is called directly; after an unusable reply it is replaced by the reason,
// and the other two stay.
const std::vector<std::string> fallbackWarnings = {
    "This is a fallback configuration generated when AI service was unavailable",
    "Configuration is based on user preferences and common best practices",
    "Consider running Kelvora again when AI service is available for optimized settings",
};

// The fallback explains just these three settings, though it makes more of them. The maps are
// compared whole, so an extra reason fails the tests as much as a missing one.
const StringMap fallbackRationale = {
    {"TLP_ENABLE", "Enable TLP power management"},
    {"CPU_SCALING_GOVERNOR_ON_AC", "CPU governor for AC power based on user preferences"},
    {"CPU_SCALING_GOVERNOR_ON_BAT", "CPU governor for battery power based on user preferences"},
};

// Shared inputs for the tests. Results hold pointers to sysInfo_ and prefs_, which live as long as
// the test does, so a result may be examined at any point in the test body.
class GeneratorTest : public ::testing::Test {
 protected:
  // The profile and use case set here reappear word for word in the description that
  // expectFallback compares, so the two must change together.
  GeneratorTest() {
    sysInfo_.Battery.emplace().Present = true;
    sysInfo_.Distribution.ID = "debian";
    sysInfo_.CPU.Cores = 4;
    prefs_.PowerProfile = "balanced";
    prefs_.UseCase = "development";
    prefs_.BatteryPriority = "balanced";
    prefs_.PerformanceMode = "adaptive";
  }

  // Checks that `c` is the rule-based configuration for prefs_, made because
  // the service's reply could not be used for `reason`.
  void expectFallback(const types::TLPConfiguration& c, const std::string& reason) {
    // The expected settings are computed from prefs_, so this helper fits only results made with
    // the fixture's own preferences, not with a changed copy. Its checks do not stop the test, and
    // a failure is reported at these lines; the caller's SCOPED_TRACE tells which case it belongs
    // to.
    EXPECT_EQ(c.Settings, config::GetRecommendedSettings(prefs_));
    EXPECT_EQ(c.Description, "Fallback TLP configuration for development use case with balanced power profile");
    EXPECT_EQ(c.Rationale, fallbackRationale);
    std::vector<std::string> warnings = fallbackWarnings;
    // Only the first warning carries the reason. The text before it is spelled out here, while
    // RepliesOutOfBoundsTakeTheFallback uses the UnusedReplyWarning constant, so a change of the
    // constant's wording shows up in this helper.
    warnings[0] = "the AI service's reply could not be used: " + reason;
    EXPECT_EQ(c.Warnings, warnings);
    // Compares addresses, not contents: the configuration refers to the caller's objects, which
    // therefore have to outlive it.
    EXPECT_EQ(c.SystemInfo, &sysInfo_);
    EXPECT_EQ(c.Preferences, &prefs_);
  }

  // Must be declared before client_: members are initialised in declaration order, and the
  // client's logger is built from this object's descriptor. Destruction runs in reverse, so the
  // client goes first.
  testing::CapturedOutput out_;
  Client client_{types::AIConfig{.Provider = "groq",
                                 .APIKey = "k",
                                 .Endpoint = "http://127.0.0.1:9/",
                                 .Model = "openai/gpt-oss-20b",
                                 .MaxTokens = 1500,
                                 .Temperature = 0.3},
                 utils::NewLoggerWithOutput(out_.Fd())};
  types::SystemInfo sysInfo_;
  types::UserPreferences prefs_;
};

// Replies that must be taken as they are, apart from the added TLP_ENABLE. All cases share out_,
// so the one check after the loop covers the log of every case.
TEST_F(GeneratorTest, AcceptedAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    StringMap settings;
    std::string description;
    StringMap rationale;
    std::vector<std::string> warnings;
  };
  StringMap nine = {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "4"}, {"A5", "5"},
                    {"A6", "6"}, {"A7", "7"}, {"A8", "8"}, {"A9", "9"}};
  // The expected result for the reply with A1 to A9: TLP_ENABLE is added with "1" when the reply
  // does not set it, which makes ten settings.
  StringMap ten = nine;
  ten["TLP_ENABLE"] = "1";
  // Thoughts with braces come before the object in two rows; they pass only if the thinking block
  // is left out before the object is looked for. Member names match in any case ("SETTINGS"), but
  // setting names do not: a lower-case tlp_enable is kept as a setting of its own and TLP_ENABLE
  // is still added. Values end up as text, so true becomes "1" and 2.0 becomes "2".
  const Case cases[] = {
      {"the prompt's example", exampleObject, exampleSettings, "Config description",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "Max performance on AC"}}, {"Monitor temperatures"}},
      {"a thinking model's thoughts with braces before the object",
       "<think>\nA config like {\"settings\": {...}} with {performance, powersave}.\n</think>\n\n" + exampleObject,
       exampleSettings, "Config description", {{"CPU_SCALING_GOVERNOR_ON_AC", "Max performance on AC"}},
       {"Monitor temperatures"}},
      {"the same in <thinking>, after blanks", "  \n<thinking>{no}</thinking>" + exampleObject, exampleSettings,
       "Config description", {{"CPU_SCALING_GOVERNOR_ON_AC", "Max performance on AC"}}, {"Monitor temperatures"}},
      {"code fence and prose around the object",
       "Here is your configuration:\n```json\n" + exampleObject + "\n```\nEnjoy!", exampleSettings,
       "Config description", {{"CPU_SCALING_GOVERNOR_ON_AC", "Max performance on AC"}}, {"Monitor temperatures"}},
      {"nine settings without TLP_ENABLE",
       R"({"settings": {"A1": "1", "A2": "2", "A3": "3", "A4": "4", "A5": "5", "A6": "6", "A7": "7", "A8": "8", "A9": "9"}})",
       ten, "", {}, {}},
      {"TLP_ENABLE 0 is kept", R"({"settings": {"TLP_ENABLE": "0"}})", {{"TLP_ENABLE", "0"}}, "", {}, {}},
      {"a null TLP_ENABLE is dropped, so TLP_ENABLE is added",
       R"({"settings": {"TLP_ENABLE": null, "USB_AUTOSUSPEND": "1"}})",
       {{"TLP_ENABLE", "1"}, {"USB_AUTOSUSPEND", "1"}}, "", {}, {}},
      {"only a lower-case tlp_enable", R"({"settings": {"tlp_enable": "0"}})",
       {{"tlp_enable", "0"}, {"TLP_ENABLE", "1"}}, "", {}, {}},
      // The answer as the reply reader decodes it (json_text_test.cpp).
      {"numbers, booleans and a folded member name",
       R"({"SETTINGS": {"USB_AUTOSUSPEND": true, "DISK_IDLE_SECS_ON_BAT": 2.0}, "Rationale": {"USB_AUTOSUSPEND": "w"}})",
       {{"TLP_ENABLE", "1"}, {"USB_AUTOSUSPEND", "1"}, {"DISK_IDLE_SECS_ON_BAT", "2"}}, "",
       {{"USB_AUTOSUSPEND", "w"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is read on both sides of the call, so Generated can be checked without knowing its
    // exact value: it has to be stamped during the call.
    auto before = std::chrono::system_clock::now();
    auto result = ClientSteps(client_).parseResponse(c.reply, sysInfo_, prefs_);
    auto after = std::chrono::system_clock::now();
    // ASSERT leaves the whole test on failure, so the later cases do not run, but the result is
    // never dereferenced when it holds an error.
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->Settings, c.settings);
    EXPECT_EQ(result->Description, c.description);
    EXPECT_EQ(result->Rationale, c.rationale);
    EXPECT_EQ(result->Warnings, c.warnings);
    EXPECT_GE(result->Generated, before);
    EXPECT_LE(result->Generated, after);
    EXPECT_EQ(result->SystemInfo, &sysInfo_);
    EXPECT_EQ(result->Preferences, &prefs_);
  }
  // An accepted answer logs nothing at INFO or above.
  EXPECT_EQ(out_.Text(), "");
}

// In the custom profile the values the user typed win over the service's for
// the same keys, and the rationale says they are the user's.
TEST_F(GeneratorTest, TheUsersOwnValuesWin) {
  types::UserPreferences prefs = prefs_;
  prefs.PowerProfile = "custom";
  // These keys name questions, not TLP settings: cpu_governor_ac leads to
  // CPU_SCALING_GOVERNOR_ON_AC and disk_apm_ac to DISK_APM_LEVEL_ON_AC. The third key belongs to
  // no question and must leave no trace in the settings or the rationale.
  prefs.CustomSettings = {{"cpu_governor_ac", "schedutil"}, {"disk_apm_ac", "200"}, {"not_a_question", "x"}};
  auto result = ClientSteps(client_).parseResponse(exampleObject, sysInfo_, prefs);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  StringMap settings = exampleSettings;
  settings["CPU_SCALING_GOVERNOR_ON_AC"] = "schedutil";
  settings["DISK_APM_LEVEL_ON_AC"] = "200";
  EXPECT_EQ(result->Settings, settings);
  // The reply gave "Max performance on AC" as the reason for its governor. That reason must go
  // with the value it explained, or it would now describe schedutil. The disk level had no reason
  // in the reply and gains one.
  EXPECT_EQ(result->Rationale, (StringMap{{"CPU_SCALING_GOVERNOR_ON_AC", "your own value"},
                                          {"DISK_APM_LEVEL_ON_AC", "your own value"}}));
  // A key the service did not set is added.
  prefs.CustomSettings = {{"cpu_governor_battery", "conservative"}};
  result = ClientSteps(client_).parseResponse(R"({"settings": {"USB_AUTOSUSPEND": "1"}})", sysInfo_, prefs);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Three settings from three sources: the reply, the added TLP_ENABLE and the user. Only the
  // user's gets a rationale entry, as the next check shows; the added TLP_ENABLE has none.
  EXPECT_EQ(result->Settings, (StringMap{{"USB_AUTOSUSPEND", "1"},
                                         {"TLP_ENABLE", "1"},
                                         {"CPU_SCALING_GOVERNOR_ON_BAT", "conservative"}}));
  EXPECT_EQ(result->Rationale, (StringMap{{"CPU_SCALING_GOVERNOR_ON_BAT", "your own value"}}));
  // A default taken with Enter is not the user's own value.
  prefs.DefaultedSettings = {"cpu_governor_battery"};
  // CustomSettings still holds the governor from the step before. DefaultedSettings marks the same
  // question key, so the value stays in force and only the wording of its reason changes.
  result = ClientSteps(client_).parseResponse(R"({"settings": {"USB_AUTOSUSPEND": "1"}})", sysInfo_, prefs);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Rationale, (StringMap{{"CPU_SCALING_GOVERNOR_ON_BAT", "the default you accepted"}}));
}

// The log shows the reply with the key masked and cut after 4 KiB; the reply
// itself is parsed as it came, key and all.
TEST_F(GeneratorTest, KeyIsMaskedInLogLinesNotInTheConfiguration) {
  const std::string key = "sk-gen-0123456789";
  testing::CapturedOutput out;
  // Works on a copy of the fixture's settings, so that only this client knows the key that its log
  // has to mask.
  types::AIConfig config = client_.Config();
  config.APIKey = key;
  Client client(config, utils::NewLoggerWithOutput(out.Fd()));

  // The reply carries the key as a setting's value. Masking before parsing would store the mask in
  // the configuration, which the check on NOTE would catch.
  auto kept = ClientSteps(client).parseResponse(R"({"settings": {"NOTE": ")" + key + R"("}})", sysInfo_, prefs_);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->Settings.at("NOTE"), key);

  // A key across the preview's cut shows no piece of itself.
  const std::string prose = std::string(195, '.') + key;
  ASSERT_TRUE(ClientSteps(client).parseResponse(prose, sysInfo_, prefs_).has_value());
  // The array under "A" makes the object undecodable, so the whole text is logged as json_str. The
  // key stands near the start, inside the part that is shown, and the 5000 bytes of padding push
  // the text past the 4096-byte cut.
  const std::string bad =
      R"({"settings": {"A": [1]}, "echo": ")" + key + R"(", "pad": ")" + std::string(5000, 'p') + R"("})";
  ASSERT_TRUE(ClientSteps(client).parseResponse(bad, sysInfo_, prefs_).has_value());
  auto lines = testing::LogLines(out.Text());
  // The accepted reply logs nothing; each of the two unusable ones logs an ERROR line and two INFO
  // lines. The second ERROR line is therefore lines[3].
  ASSERT_EQ(lines.size(), 6u) << out.Text();
  // The reply is 195 dots and a 17-byte key, 212 bytes, and the length logged is that of the reply
  // before masking. Masking comes before the cut at 200: five bytes are left after the dots, and
  // they show "[reda". Cutting first would leave the first five bytes of the key, too few for a
  // mask that looks for the whole key.
  EXPECT_EQ(lines[0], "level=ERROR msg=\"No JSON found in AI response\" component=ai response_length=212 "
                      "response_preview=" + q(std::string(195, '.') + "[reda"));
  EXPECT_TRUE(lines[3].starts_with("level=ERROR msg=\"Failed to parse AI JSON response\" component=ai error="))
      << lines[3];
  // The raw string keeps the backslashes, since the logger escapes the quotes of the JSON text
  // inside its own quoted value.
  EXPECT_NE(lines[3].find(R"(\"echo\": \"[redacted]\")"), std::string::npos) << lines[3];
  // The total is the size of the reply as it came, 5064 bytes, not that of the masked text, which
  // is 7 bytes shorter because a 17-byte key becomes a 10-byte mask.
  EXPECT_NE(lines[3].find(" ... [4096 of " + std::to_string(bad.size()) + " bytes shown]"), std::string::npos);
  // Looks for the digits alone, so a piece of the key that lost its prefix to a cut or an escape
  // would be found as well.
  EXPECT_EQ(out.Text().find("0123456789"), std::string::npos) << out.Text();
}

// A reply beyond what any TLP file holds (more than 500 settings, a name or
// value over 4 KiB) is no configuration: the fallback, saying why.
TEST_F(GeneratorTest, RepliesOutOfBoundsTakeTheFallback) {
  std::string many = "{\"settings\": {";
  // Runs from K0 to K500, one setting over the limit. The names differ so that each counts;
  // repeated names could merge in a map.
  for (int i = 0; i < 501; ++i) many += (i ? ", " : "") + std::string("\"K") + std::to_string(i) + "\": \"1\"";
  many += "}}";
  // One byte over the 4096 allowed for a single name or value.
  const std::string longValue = "{\"settings\": {\"DISK_DEVICES\": \"" + std::string(4097, 'a') + "\"}}";
  // Within both bounds one by one, but a flood together: 17 values of 4000
  // bytes, or a description of 64 KiB and one byte beside one setting.
  std::string manyLong = "{\"settings\": {";
  // Each value stays under 4096 bytes, but the sum does not: 17 values of 4000 bytes are 68000,
  // the names K0 to K9 add 20 and K10 to K16 add 21, which gives the 68041 named in the expected
  // reason. Names count towards the total as well as values.
  for (int i = 0; i < 17; ++i) manyLong += (i ? ", " : "") + std::string("\"K") + std::to_string(i) + "\": \"" + std::string(4000, 'v') + "\"";
  manyLong += "}}";
  const std::string longDescription =
      "{\"description\": \"" + std::string(64 * 1024 + 1, 'd') + "\", \"settings\": {\"TLP_ENABLE\": \"1\"}}";
  struct Case {
    const char* name;
    std::string reply;
    std::string why;
  };
  // The reasons quote exact sums. For the long description that is 65537 bytes of text plus 11 for
  // TLP_ENABLE and its value, 65548; the JSON punctuation around them is not counted.
  const Case cases[] = {
      {"501 settings", many, "it holds 501 settings, more than 500"},
      {"a value over 4 KiB", longValue, "a setting's name or value is longer than 4096 bytes"},
      {"long values together", manyLong,
       "its settings, rationale, warnings and description are 68041 bytes together, more than 65536"},
      {"a long description", longDescription,
       "its settings, rationale, warnings and description are 65548 bytes together, more than 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ClientSteps(client_).parseResponse(c.reply, sysInfo_, prefs_);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    ASSERT_FALSE(result->Warnings.empty());
    EXPECT_EQ(result->Warnings[0], std::string(UnusedReplyWarning) + c.why);
    // The 501 settings are dropped as a whole, not trimmed to the first 500. For the replies with
    // fewer settings it is the warning above that shows the fallback was taken.
    EXPECT_LT(result->Settings.size(), 20u);
  }
  // 500 short settings are still a configuration.
  std::string fiveHundred = "{\"settings\": {";
  for (int i = 0; i < 500; ++i) fiveHundred += (i ? ", " : "") + std::string("\"K") + std::to_string(i) + "\": \"1\"";
  fiveHundred += "}}";
  // The limit applies to what the reply itself holds. TLP_ENABLE is added afterwards, so an
  // accepted configuration can have 501 settings.
  auto kept = ClientSteps(client_).parseResponse(fiveHundred, sysInfo_, prefs_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Settings.size(), 501u);  // and TLP_ENABLE

  // Texts of exactly 64 KiB together are a configuration; one byte more is
  // not.
  for (std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(total);
    const std::string reply = "{\"description\": \"" + std::string(total - 11, 'd') +
                              "\", \"settings\": {\"TLP_ENABLE\": \"1\"}}";  // TLP_ENABLE and 1: 11 bytes
    auto result = ClientSteps(client_).parseResponse(reply, sysInfo_, prefs_);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    // The reply has no warnings of its own, so an empty list means it was accepted, while the
    // fallback would bring three. The description is 65536 - 11 = 65525 bytes long and must arrive
    // uncut.
    if (total == 65536) {
      EXPECT_EQ(result->Description.size(), 65525u);
      EXPECT_TRUE(result->Warnings.empty());
    } else {
      ASSERT_FALSE(result->Warnings.empty());
      EXPECT_EQ(result->Warnings[0], std::string(UnusedReplyWarning) +
                                         "its settings, rationale, warnings and description are 65537 bytes "
                                         "together, more than 65536");
    }
  }
}

// Without an opening brace followed later by a closing one there is no object to read. Even an
// empty reply is no error here: the caller gets a usable configuration, and the log keeps the
// length and the start of the reply.
TEST_F(GeneratorTest, NoJSONTakesTheFallback) {
  struct Case {
    const char* name;
    std::string reply;
    std::string length;
    std::string preview;
  };
  const std::string fiveHundred(500, 'x');
  // The preview is cut at 200 bytes even inside a character: 199 bytes of
  // "a" and the first byte of "é".
  const std::string cutInside = std::string(199, 'a') + "\xC3\xA9 and more";
  // The length is that of the whole reply, the preview at most its first 200 bytes: the 500-byte
  // reply logs 500 and 200 times "x", unquoted because nothing in it needs quoting. An empty
  // preview is written as two quotes.
  const Case cases[] = {
      {"empty reply", "", "0", "\"\""},
      {"prose without braces", "I cannot help with that.", "24", q("I cannot help with that.")},
      {"only an opening brace", "here { it", "9", q("here { it")},
      {"only a closing brace", "here } it", "9", q("here } it")},
      {"closing brace before opening brace", "} some text {", "13", q("} some text {")},
      {"500 bytes", fiveHundred, "500", std::string(200, 'x')},
      {"cut inside a character", cutInside, std::to_string(cutInside.size()), q(cutInside.substr(0, 200))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedOutput out;
    // A new client and capture for each case, so the log can be compared as a complete list
    // instead of being searched.
    Client client(client_.Config(), utils::NewLoggerWithOutput(out.Fd()));
    auto result = ClientSteps(client).parseResponse(c.reply, sysInfo_, prefs_);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    expectFallback(*result, "it holds no JSON object");
    // The order tells who logs what: parseResponse reports the problem and announces the fallback,
    // then generateFallbackConfig writes the last line, the same one it logs when called alone in
    // FallbackConfiguration.
    std::vector<std::string> expected = {
        "level=ERROR msg=\"No JSON found in AI response\" component=ai response_length=" + c.length +
            " response_preview=" + c.preview,
        "level=INFO msg=\"Generating fallback TLP configuration\" component=ai",
        "level=INFO msg=\"Generating fallback configuration based on user preferences\" component=ai",
    };
    EXPECT_EQ(testing::LogLines(out.Text()), expected);
  }
  // The expected lines above come from q itself, so this compares it with a literal once: the lone
  // first byte of the split character has to appear as an escape, not as a raw byte that is
  // invalid UTF-8.
  EXPECT_EQ(q(cutInside.substr(0, 200)), "\"" + std::string(199, 'a') + "\\xc3\"");
}

// Here an object is found but cannot be decoded. The log differs from the case without JSON: it
// carries the decoder's error and the extracted text, and the INFO line names the parse error.
TEST_F(GeneratorTest, UndecodableObjectTakesTheFallback) {
  struct Case {
    const char* name;
    std::string reply;
    std::string jsonStr;
    std::string error;
  };
  // Positions in the errors count from the start of the extracted text, not of the reply. In the
  // first row the text begins at the brace in the prose, so column 3 is the "i" after "{ ". In the
  // last row the array under "A" is wrong too, but the stray brace at column 25 is reported, as
  // the text has to be valid JSON before its types matter.
  const Case cases[] = {
      {"a brace in prose before the object", R"(I think { is nice. {"settings": {"A": "1"}})",
       R"({ is nice. {"settings": {"A": "1"}})",
       "parse error at line 1, column 3: syntax error while parsing object key - "
       "invalid literal; last read: '{ i'; expected string literal"},
      {"an object as a setting", R"({"settings": {"A": {"v": "1"}}})", R"({"settings": {"A": {"v": "1"}}})",
       "cannot decode object into \"settings.A\": a string, a number or a boolean is expected"},
      // The first wrong type is reported, unless the text is not JSON at all.
      {"the syntax error wins over a wrong type", R"({"settings": {"A": []}, })", R"({"settings": {"A": []}, })",
       "parse error at line 1, column 25: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedOutput out;
    Client client(client_.Config(), utils::NewLoggerWithOutput(out.Fd()));
    auto result = ClientSteps(client).parseResponse(c.reply, sysInfo_, prefs_);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    expectFallback(*result, "its JSON object could not be read: " + c.error);
    std::vector<std::string> expected = {
        "level=ERROR msg=\"Failed to parse AI JSON response\" component=ai error=" + q(c.error) +
            " json_str=" + q(c.jsonStr),
        "level=INFO msg=\"Generating fallback TLP configuration due to JSON parse error\" component=ai",
        "level=INFO msg=\"Generating fallback configuration based on user preferences\" component=ai",
    };
    EXPECT_EQ(testing::LogLines(out.Text()), expected);
  }
}

// A readable object without settings is an error, not a reason for the fallback. Emptiness has to
// be judged before TLP_ENABLE is added, or "{}" would pass as a configuration with one setting.
TEST_F(GeneratorTest, NoSettingsIsAnError) {
  const char* replies[] = {
      R"({"description": "only a description"})",
      R"({"settings": {}})",
      R"({"settings": null, "warnings": ["w"]})",
      "{}",
      R"(```json
{"SETTINGS": {}}
```)",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    auto result = ClientSteps(client_).parseResponse(reply, sysInfo_, prefs_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "AI response contains no settings");
  }
  // Covers all the replies at once, since they share out_: the error is returned to the caller and
  // not logged at INFO or above.
  EXPECT_EQ(out_.Text(), "");
}

// Calls the fallback directly, without a reply that failed. The warnings therefore keep their
// general first line, and the log has just the one INFO line.
TEST_F(GeneratorTest, FallbackConfiguration) {
  const struct {
    const char* power;
    const char* use;
    const char* description;
  } cases[] = {
      {"balanced", "development", "Fallback TLP configuration for development use case with balanced power profile"},
      {"power_saving", "gaming", "Fallback TLP configuration for gaming use case with power_saving power profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testing::CapturedOutput out;
    Client client(client_.Config(), utils::NewLoggerWithOutput(out.Fd()));
    types::UserPreferences prefs = prefs_;
    prefs.PowerProfile = c.power;
    prefs.UseCase = c.use;
    prefs.BatteryPriority = "runtime";
    // The profile is not "custom" in either case, yet the user's governor must still win over the
    // one the rules would choose.
    prefs.CustomSettings = {{"cpu_governor_ac", "schedutil"}};
    auto before = std::chrono::system_clock::now();
    types::TLPConfiguration fallback = ClientSteps(client).generateFallbackConfig(sysInfo_, prefs);
    EXPECT_EQ(fallback.Settings, config::GetRecommendedSettings(prefs));
    EXPECT_EQ(fallback.Settings.at("CPU_SCALING_GOVERNOR_ON_AC"), "schedutil");
    EXPECT_EQ(fallback.Description, c.description);
    // The rules' reason for the governor gives way: the value is the user's.
    StringMap rationale = fallbackRationale;
    rationale["CPU_SCALING_GOVERNOR_ON_AC"] = "your own value";
    EXPECT_EQ(fallback.Rationale, rationale);
    EXPECT_EQ(fallback.Warnings, fallbackWarnings);
    EXPECT_GE(fallback.Generated, before);
    EXPECT_EQ(fallback.SystemInfo, &sysInfo_);
    // Points at the loop's own copy, not at prefs_, so the configuration is valid only as long as
    // this iteration.
    EXPECT_EQ(fallback.Preferences, &prefs);
    EXPECT_EQ(testing::LogLines(out.Text()),
              std::vector<std::string>{
                  "level=INFO msg=\"Generating fallback configuration based on user preferences\" component=ai"});
  }
}

// The whole generation against a stand-in service: the request, the reply, the
// result and the log lines of each path, in order.
TEST_F(GeneratorTest, GenerateConfigPaths) {
  using testing::Reply;
  // The path serves twice: it makes the client's endpoint, and it is what the recorded request
  // must show. The settings count is checked only when the error is empty.
  struct Case {
    const char* name;
    std::string provider;
    std::string path;
    Reply reply;
    std::string error;  // empty for a configuration
    std::size_t settings;
    std::vector<std::string> lines;
  };
  const std::string groqLine =
      "level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=groq model=openai/gpt-oss-20b";
  const std::string fallbackLine =
      "level=INFO msg=\"Generating fallback configuration based on user preferences\" component=ai";
  const std::string noJSON = "Sorry, I cannot help with that.";
  const std::string badJSON = "{\"settings\": {\"TLP_ENABLE\": {\"on\": true}}}";
  // A fallback counts as success here: GenerateConfig returns it as a value and logs the success
  // line with its 11 settings. Failures come back with a prefix that names the stage, "AI request
  // failed" or "failed to parse AI response", and leave only the opening line in the log.
  const Case cases[] = {
      {"answer accepted", "groq", "/openai/v1/chat/completions", testing::ChatReply(exampleObject), "", 8,
       {groqLine, "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=8"}},
      {"answer accepted in the generateContent dialect", "gemini",
       "/v1beta/models/gemini-flash-latest:generateContent", testing::GenerateContentReply(exampleObject), "", 8,
       {"level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=gemini "
        "model=gemini-flash-latest",
        "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=8"}},
      {"no JSON in the reply", "groq", "/openai/v1/chat/completions", testing::ChatReply(noJSON), "", 11,
       {groqLine,
        "level=ERROR msg=\"No JSON found in AI response\" component=ai response_length=31 response_preview=" +
            q(noJSON),
        "level=INFO msg=\"Generating fallback TLP configuration\" component=ai", fallbackLine,
        "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=11"}},
      {"JSON not decodable", "groq", "/openai/v1/chat/completions", testing::ChatReply(badJSON), "", 11,
       {groqLine,
        "level=ERROR msg=\"Failed to parse AI JSON response\" component=ai error=" +
            q("cannot decode object into \"settings.TLP_ENABLE\": a string, a number or a boolean is expected") +
            " json_str=" + q(badJSON),
        "level=INFO msg=\"Generating fallback TLP configuration due to JSON parse error\" component=ai", fallbackLine,
        "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=11"}},
      {"exchange failed", "groq", "/openai/v1/chat/completions", testing::StatusReply(400, "boom", "text/plain"),
       "AI request failed: API request failed with status 400: boom", 0, {groqLine}},
      {"no settings", "groq", "/openai/v1/chat/completions",
       testing::ChatReply("{\"description\": \"nothing to set\"}"),
       "failed to parse AI response: AI response contains no settings", 0, {groqLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service has to run before the client is built, because its URL is the client's endpoint.
    auto service = testing::StandInService::Start({}, testing::QueueHandler({c.reply}));
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    testing::CapturedOutput out;
    Client client(types::AIConfig{.Provider = c.provider,
                                  .APIKey = "sk-gen",
                                  .Endpoint = (*service)->URL(c.path),
                                  .Model = c.provider == "gemini" ? "gemini-flash-latest" : "openai/gpt-oss-20b",
                                  .MaxTokens = 1500,
                                  .Temperature = 0.3},
                  utils::NewLoggerWithOutput(out.Fd()));
    utils::Context run;
    auto result = client.GenerateConfig(run, sysInfo_, prefs_);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(result->Settings.size(), c.settings);
      EXPECT_EQ(result->SystemInfo, &sysInfo_);
      EXPECT_EQ(result->Preferences, &prefs_);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
    }
    EXPECT_EQ(testing::LogLines(out.Text()), c.lines);

    auto requests = (*service)->Requests();
    // Exactly one request on every path: an unusable reply is not asked for again, and neither is
    // one answered with status 400.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Path, c.path);
    // Builds the prompt a second time and compares it with the one sent, so buildPrompt must give
    // the same text for the same inputs.
    EXPECT_EQ(requests[0].Prompt(), ClientSteps(client).buildPrompt(sysInfo_, prefs_));
  }
}

// A model that spent its token budget thinking sent no reply: the rules make
// the configuration, after a WARN line that says why.
TEST_F(GeneratorTest, ReplyCutAtTheTokenLimitTakesTheFallback) {
  struct Case {
    std::string provider, path, model, finishReason;
  };
  // Each dialect has its own word for the token limit, and it must reach both the warning and the
  // log unchanged.
  const Case cases[] = {
      {"groq", "/openai/v1/chat/completions", "openai/gpt-oss-20b", "length"},
      {"gemini", "/v1beta/models/gemini-flash-latest:generateContent", "gemini-flash-latest", "MAX_TOKENS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto service = testing::StandInService::Start(
        {}, [](const testing::RecordedRequest& r) { return testing::CutAtTokenLimit(r); });
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    testing::CapturedOutput out;
    Client client(types::AIConfig{.Provider = c.provider,
                                  .APIKey = "sk-gen",
                                  .Endpoint = (*service)->URL(c.path),
                                  .Model = c.model,
                                  .MaxTokens = 1500,
                                  .Temperature = 0.3},
                  utils::NewLoggerWithOutput(out.Fd()));
    utils::Context run;
    auto result = client.GenerateConfig(run, sysInfo_, prefs_);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    // The reason names the cut, not a missing JSON object, and the log below likewise has a WARN
    // line where an unreadable reply would give an ERROR line.
    expectFallback(*result, "it was cut at the service's token limit (finish reason " + c.finishReason + ")");
    EXPECT_EQ(testing::LogLines(out.Text()),
              (std::vector<std::string>{
                  "level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=" + c.provider +
                      " model=" + c.model,
                  "level=WARN msg=\"The service's answer was cut at its token limit\" component=ai finish_reason=" +
                      c.finishReason + " max_tokens=1500",
                  "level=INFO msg=\"Generating fallback TLP configuration\" component=ai",
                  "level=INFO msg=\"Generating fallback configuration based on user preferences\" component=ai",
                  "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=11",
              }));
  }
}

// The queued reply would be accepted if it were fetched, so the error can only come from the
// cancellation. It also shows that a cancelled run ends in an error and not in the fallback.
TEST_F(GeneratorTest, CancelledRunEndsTheRequest) {
  auto service = testing::StandInService::Start({}, testing::QueueHandler({testing::ChatReply(exampleObject)}));
  ASSERT_TRUE(service.has_value()) << service.error().Text();
  const std::string endpoint = (*service)->URL("/v1/chat/completions");
  testing::CapturedOutput out;
  Client client(types::AIConfig{.Provider = "custom",
                                .APIKey = "k",
                                .Endpoint = endpoint,
                                .Model = "m",
                                .MaxTokens = 1500,
                                .Temperature = 0.3},
                utils::NewLoggerWithOutput(out.Fd()));
  utils::Context run;
  // Cancelling before the call keeps the test free of timing: no request has to be caught in
  // flight.
  run.Cancel();
  auto result = client.GenerateConfig(run, sysInfo_, prefs_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "AI request failed: request failed: Post \"" + endpoint + "\": context canceled");
  // A single line means that neither a fallback nor a success was logged after the start of the
  // run.
  EXPECT_EQ(testing::LogLines(out.Text()).size(), 1u);
}

}  // namespace
}  // namespace kelvora::ai

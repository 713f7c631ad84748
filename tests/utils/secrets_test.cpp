#include "utils/secrets.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "utils/console.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::utils {
namespace {

// Once hidden, a secret is written by neither the console nor the logger,
// wherever it stands; a short one is left alone.
TEST(SecretsTest, NeitherTheConsoleNorTheLoggerWritesOne) {
  HideSecret("sk-or-v1-5b0c9e7d1a");
  HideSecret("short");
  EXPECT_EQ(WithoutSecrets("key sk-or-v1-5b0c9e7d1a;x and short"), "key [redacted];x and short");

  testing::CapturedOutput out;
  Console console(-1, out.Fd());
  console.Print("Description: sk-or-v1-5b0c9e7d1a\n");
  Logger logger = NewLoggerWithOutput(out.Fd());
  logger.Error("Application failed", {{"error", "invalid value for X: sk-or-v1-5b0c9e7d1a"}});
  const std::string text = out.Text();
  EXPECT_EQ(text.find("5b0c9e7d1a"), std::string::npos) << text;
  EXPECT_NE(text.find("Description: [redacted]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error=\"invalid value for X: [redacted]\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvora::utils

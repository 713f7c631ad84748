// A model's reply through parseResponse, validation, writing and reading back.
//
// Properties: parseResponse gives a configuration (from the reply, or the
// rule-based one) or only the error "AI response contains no settings"; a
// configuration that passes validation is written as the file it makes
// (FormatConfigFile, replacing the file crash-safely), and then
//   - ReadConfigFile of the file gives exactly its settings;
//   - every line of the file is empty, a comment (starting with "#"), or the
//     line of one of its settings: KEY=VALUE, the value in double quotes when
//     it holds a blank or begins or ends with white space; each setting has
//     exactly one line;
//   - the file holds no carriage return and ends with a line feed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "common/fuzz_support.h"
#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "tlp/plain_reader.h"
#include "utils/files.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace {

using kelvora::fuzz::Show;

kelvora::types::AIConfig aiConfig() {
  kelvora::types::AIConfig c;
  c.Provider = "groq";
  c.APIKey = "fuzz-key";
  c.Endpoint = "http://127.0.0.1:9/";
  c.Model = "m";
  c.MaxTokens = 1500;
  c.Temperature = 0.3;
  return c;
}

std::string scratchDir() {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string dir = std::string(base) + "/kelvora-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return dir;
}

std::string readAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open " + path);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// `content` in place of the file at `path`, as a run replaces TLP's file.
kelvora::utils::Status writeFile(const std::string& path, std::string_view content) {
  auto file = kelvora::utils::FileReplacement::Open(path, 0644);
  if (!file) return std::unexpected(file.error());
  if (auto ok = file->Write(content); !ok) return ok;
  return file->Commit();
}

struct Fixture {
  Fixture()
      : devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        logger(kelvora::utils::NewLoggerWithOutput(devNull)),
        client(aiConfig(), logger),
        manager(kelvora::tlp::NewManager(logger)),
        dir(scratchDir()),
        path(dir + "/tlp.conf") {
    preferences.PowerProfile = "balanced";
    preferences.UseCase = "development";
    preferences.BatteryPriority = "balanced";
    preferences.PerformanceMode = "adaptive";
  }
  ~Fixture() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  int devNull;
  kelvora::utils::Logger logger;
  kelvora::ai::Client client;
  kelvora::tlp::Manager manager;
  kelvora::types::SystemInfo sysInfo;
  kelvora::types::UserPreferences preferences;
  std::string dir;
  std::string path;
};

void checkFile(const std::string& text, const kelvora::types::StringMap& settings) {
  FUZZ_CHECK(text.ends_with('\n'), "no final line feed");
  FUZZ_CHECK(text.find('\r') == std::string::npos, "carriage return in the file");
  std::map<std::string, int> seen;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = std::string_view(text).substr(start, nl - start);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    FUZZ_CHECK(eq != std::string_view::npos, "line that is no setting: " + Show(line));
    const std::string key(line.substr(0, eq));
    const std::string_view rest = line.substr(eq + 1);
    auto it = settings.find(key);
    FUZZ_CHECK(it != settings.end(), "line of no setting: " + Show(line));
    const std::string& value = it->second;
    // A value that a trimming reader would change is quoted.
    const bool needsQuotes = value.find(' ') != std::string::npos || kelvora::fuzz::Trim(value) != value;
    const bool asHeld = !needsQuotes && rest == value;
    const bool quoted = needsQuotes && rest == "\"" + value + "\"";
    FUZZ_CHECK(asHeld || quoted, "setting line " + Show(line) + " for the value " + Show(value));
    FUZZ_CHECK(++seen[key] == 1, "two lines for " + key);
  }
  FUZZ_CHECK(seen.size() == settings.size(), "settings without a line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Fixture fixture;
  const std::string reply(reinterpret_cast<const char*>(bytes), size);

  auto parsed = kelvora::ai::ClientSteps(fixture.client).parseResponse(reply, fixture.sysInfo, fixture.preferences);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Text() == "AI response contains no settings", parsed.error().Text());
    return 0;
  }
  const kelvora::types::TLPConfiguration& config = *parsed;
  FUZZ_CHECK(!config.Settings.empty(), "a configuration without settings");
  if (!fixture.manager.ValidateConfig(&config)) return 0;

  auto written = writeFile(fixture.path, kelvora::tlp::FormatConfigFile(config, "2025-01-01 00:00:00"));
  FUZZ_CHECK(written.has_value(), "a valid configuration was not written: " + written.error().Text());
  auto read = kelvora::tlp::ReadConfigFile(fixture.path);
  FUZZ_CHECK(read.has_value(), "the written file cannot be read: " + read.error().Text());
  if (*read != config.Settings) {
    std::string diff;
    for (const auto& [k, v] : config.Settings) {
      auto it = read->find(k);
      if (it == read->end()) {
        diff += "missing " + Show(k) + "\n";
      } else if (it->second != v) {
        diff += Show(k) + ": " + Show(v) + " read as " + Show(it->second) + "\n";
      }
    }
    for (const auto& [k, v] : *read) {
      if (!config.Settings.contains(k)) diff += "extra " + Show(k) + "=" + Show(v) + "\n";
    }
    FUZZ_CHECK(false, "read back differs:\n" + diff);
  }
  checkFile(readAll(fixture.path), config.Settings);
  return 0;
}

#include "app/measurements.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/measure.h"
#include "app/report.h"
#include "app/text_forms.h"
#include "support/test_support.h"

namespace kelvora::app {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

Measurement measurement(int64_t time, double watts, std::optional<double> load, const std::string& digest,
                        std::optional<int64_t> fileTime) {
  Measurement m;
  m.Time = time;
  m.Seconds = 60;
  m.Samples = 60;
  m.MeanWatts = watts;
  m.LowestWatts = watts - 1;
  m.HighestWatts = watts + 2;
  m.EnergyAtStartWh = 40;
  m.CPULoad = load;
  m.Configuration = {digest, "/etc/tlp.conf", fileTime};
  return m;
}

std::string lines(const std::vector<Measurement>& ms) {
  std::string text;
  for (const Measurement& m : ms) text += MeasurementLine(m) + "\n";
  return text;
}

TEST(MeasurementsTest, LineRoundTripAndWhatIsNoMeasurement) {
  Measurement m = measurement(1767582727, 7.9, 12.5, std::string(64, 'a'), 1767580000);
  EXPECT_EQ(MeasurementLine(m),
            "{\"time\":1767582727,\"seconds\":60,\"samples\":60,\"mean_w\":7.9,\"lowest_w\":6.9,\"highest_w\":9.9,"
            "\"energy_start_wh\":40.0,\"cpu_load_pct\":12.5,\"config\":{\"digest\":\"" +
                std::string(64, 'a') + "\",\"file\":\"/etc/tlp.conf\",\"file_time\":1767580000}}");
  EXPECT_EQ(ParseMeasurementLine(MeasurementLine(m)), m);
  Measurement unknowns = measurement(5, 3, std::nullopt, "d", std::nullopt);
  unknowns.EnergyAtStartWh.reset();
  EXPECT_EQ(ParseMeasurementLine(MeasurementLine(unknowns)), unknowns);
  for (const char* bad : {"", "not json", "[]", "{\"time\":1}",
                          "{\"time\":\"x\",\"seconds\":60,\"samples\":60,\"mean_w\":1,\"lowest_w\":1,\"highest_w\":1,"
                          "\"config\":{\"digest\":\"d\",\"file\":\"f\"}}",
                          "{\"time\":1,\"seconds\":60,\"samples\":60,\"mean_w\":1,\"lowest_w\":1,\"highest_w\":1,"
                          "\"cpu_load_pct\":\"busy\",\"config\":{\"digest\":\"d\",\"file\":\"f\"}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseMeasurementLine(bad), std::nullopt);
  }
}

// The first record makes the directory and the file, 0644 whatever the
// umask; later ones are added after it; a line that is no measurement is
// counted and left out.
TEST(MeasurementsTest, RecordedOneLineEachAndReadBack) {
  TempDir root;
  const mode_t mask = ::umask(077);
  ASSERT_TRUE(RecordMeasurement(measurement(1, 8, 10, "a", 100), root.Root()));
  ::umask(mask);
  ASSERT_TRUE(RecordMeasurement(measurement(2, 6, 10, "b", 200), root.Root()));
  const std::string path = root.Path("var/lib/kelvora/measurements");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadWholeFile(path), lines({measurement(1, 8, 10, "a", 100), measurement(2, 6, 10, "b", 200)}));

  root.WriteFile("var/lib/kelvora/measurements", ReadWholeFile(path) + "{broken\n\n");
  auto file = ReadMeasurements(root.Root());
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Measurements.size(), 2u);
  EXPECT_EQ(file->Unreadable, 1);

  TempDir empty;
  auto none = ReadMeasurements(empty.Root());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Measurements.empty());
}

// A file that the next line would take past 1 MiB loses its oldest lines,
// whole, and keeps the newest in order.
TEST(MeasurementsTest, KeptBelowOneMiBByDroppingTheOldestLines) {
  TempDir root;
  std::string full;
  int64_t time = 0;
  while (full.size() < MaxMeasurementsBytes - 100) full += MeasurementLine(measurement(++time, 8, 10, "a", 1)) + "\n";
  root.WriteFile("var/lib/kelvora/measurements", full);
  const Measurement newest = measurement(++time, 5, 10, "b", 2);
  ASSERT_TRUE(RecordMeasurement(newest, root.Root()));
  const std::string kept = ReadWholeFile(root.Path("var/lib/kelvora/measurements"));
  EXPECT_LT(kept.size(), MaxMeasurementsBytes);
  EXPECT_GT(kept.size(), MaxMeasurementsBytes / 2);
  EXPECT_TRUE(kept.ends_with(MeasurementLine(newest) + "\n"));
  EXPECT_TRUE(full.ends_with(kept.substr(0, kept.size() - MeasurementLine(newest).size() - 1)));
  auto file = ReadMeasurements(root.Root());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Unreadable, 0);
  EXPECT_EQ(file->Measurements.back(), newest);
  EXPECT_GT(file->Measurements.front().Time, 1);
}

// The digest is of what TLP uses: the same settings from other files give
// the same, another value another.
TEST(MeasurementsTest, DigestOfTheSettingsNotOfTheirSources) {
  tlp::MergedConfig a{{"TLP_ENABLE", {"1", {{"/etc/tlp.conf", 2}}}}, {"WIFI_PWR_ON_BAT", {"on", {{"", 0}}}}};
  tlp::MergedConfig b{{"TLP_ENABLE", {"1", {{"/etc/tlp.d/10.conf", 7}}}}, {"WIFI_PWR_ON_BAT", {"on", {{"", 0}}}}};
  tlp::MergedConfig c = a;
  c["WIFI_PWR_ON_BAT"].Value = "off";
  EXPECT_EQ(ConfigurationDigest(a), ConfigurationDigest(b));
  EXPECT_NE(ConfigurationDigest(a), ConfigurationDigest(c));
  EXPECT_EQ(ConfigurationDigest(a).size(), 64u);
}

// The report's arithmetic on a recorded file: configurations in the order
// they came into effect (the time of their TLP file, else their first
// measurement), each one's mean and its change against the one before, and
// the hints: fewer than 3 measurements, CPU loads far apart.
TEST(ReportTest, PerConfigurationMeansChangesAndHints) {
  const std::vector<Measurement> recorded = {
      measurement(1000, 10, 10, "aaaa", 900),
      measurement(1100, 9, 12, "aaaa", 900),
      measurement(2100, 8, 11, "bbbb", 2000),
      measurement(1200, 11, 15, "aaaa", 900),
      measurement(2200, 8, std::nullopt, "bbbb", 2000),
      measurement(3000, 8, 10, "cccc", std::nullopt),
      measurement(3100, 9.6, 50, "cccc", std::nullopt),
      measurement(3200, 8.8, 30, "cccc", std::nullopt),
  };
  std::vector<ConfigurationSummary> s = SummarizeMeasurements(recorded);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Configuration.Digest, "aaaa");
  EXPECT_EQ(s[0].Since, 900);
  EXPECT_EQ(s[0].Count, 3);
  EXPECT_DOUBLE_EQ(s[0].MeanWatts, 10);
  EXPECT_EQ(s[0].ChangePercent, std::nullopt);
  EXPECT_EQ(s[0].Hints, std::vector<std::string>{});
  EXPECT_EQ(s[1].Count, 2);
  EXPECT_DOUBLE_EQ(s[1].MeanWatts, 8);
  EXPECT_NEAR(*s[1].ChangePercent, -20, 1e-9);
  EXPECT_EQ(s[1].LowestLoad, 11);
  EXPECT_EQ(s[1].Hints, std::vector<std::string>{"fewer than 3 measurements"});
  EXPECT_EQ(s[2].Since, 3000);
  EXPECT_DOUBLE_EQ(s[2].MeanWatts, 8.8);
  EXPECT_NEAR(*s[2].ChangePercent, 10, 1e-9);
  EXPECT_EQ(s[2].Hints, std::vector<std::string>{"the CPU load differed widely (10 % to 50 %)"});

  MeasurementsFile file{recorded, 1};
  const std::string text = ReportText(file, [](int64_t t) { return "T" + std::to_string(t); });
  EXPECT_EQ(text,
            "1 line of /var/lib/kelvora/measurements could not be read and is left out.\n"
            "Battery draw per TLP configuration, oldest first (8 measurements):\n"
            "\n"
            "1. Since T900 (/etc/tlp.conf, configuration aaaa)\n"
            "   3 measurements, 10.0 W on average\n"
            "   ######################################## 10.0 W\n"
            "\n"
            "2. Since T2000 (/etc/tlp.conf, configuration bbbb)\n"
            "   2 measurements, 8.0 W on average, -20 % against configuration 1\n"
            "   ################################         8.0 W\n"
            "   Only a hint: fewer than 3 measurements.\n"
            "\n"
            "3. Since T3000 (/etc/tlp.conf, configuration cccc)\n"
            "   3 measurements, 8.8 W on average, +10 % against configuration 2\n"
            "   ###################################      8.8 W\n"
            "   Only a hint: the CPU load differed widely (10 % to 50 %).\n");

  const std::string json = ReportJSON(file);
  for (const char* part : {"\"measurements\": 8", "\"unreadable_lines\": 1", "\"change_pct\": -20.0",
                           "\"change_pct\": 10.0", "\"mean_w\": 8.8", "\"hint\": true", "\"change_pct\": null"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  MeasurementsFile unknown{{measurement(1, 5, 10, "", 1)}, 0};
  EXPECT_NE(ReportText(unknown, [](int64_t) { return "T"; }).find("(/etc/tlp.conf, configuration not known)\n"),
            std::string::npos);
  EXPECT_EQ(ReportText(MeasurementsFile{}, [](int64_t) { return ""; }),
            "No measurements yet. Run kelvora --measure as root while on battery; kelvora --report then compares the "
            "configurations.\n");
}

TEST(MeasureTest, ResultLineAndTheTimeLeft) {
  system::DrawMeasurement m;
  m.Seconds = 60;
  m.Mean = 7.9;
  m.Lowest = 6.1;
  m.Highest = 12.4;
  m.EnergyAtEndWh = 38.2;
  EXPECT_EQ(DrawResultLine(m),
            "Battery draw over 60 s: 7.9 W on average (lowest 6.1 W, highest 12.4 W). At this rate the 38.2 Wh "
            "left last about 4 h 50 min.\n");
  m.EnergyAtEndWh = 6;
  m.Mean = 8;
  EXPECT_TRUE(DrawResultLine(m).ends_with("the 6.0 Wh left last about 45 min.\n")) << DrawResultLine(m);
  m.EnergyAtEndWh.reset();
  EXPECT_TRUE(DrawResultLine(m).ends_with("highest 12.4 W).\n")) << DrawResultLine(m);
}

// The end of an applying run: the draw measured with the configuration
// replaced, when there is one, and the way to measure while on battery.
TEST(MeasureTest, TieInOfARun) {
  TempDir root;
  root.WriteFile("sys/class/power_supply/BAT0/type", "Battery\n");
  root.WriteFile("sys/class/power_supply/BAT0/status", "Discharging\n");
  root.WriteFile("sys/class/power_supply/AC/type", "Mains\n");
  root.WriteFile("sys/class/power_supply/AC/online", "0\n");
  tlp::MergedConfig before{{"TLP_ENABLE", {"1", {{"/etc/tlp.conf", 1}}}}};
  const std::string hint = "Run kelvora --measure now and again later; kelvora --report compares the configurations.\n";
  EXPECT_EQ(MeasureTieIn(before, root.Root()), hint);
  ASSERT_TRUE(RecordMeasurement(measurement(1, 8, 10, ConfigurationDigest(before), 1), root.Root()));
  ASSERT_TRUE(RecordMeasurement(measurement(2, 7, 10, ConfigurationDigest(before), 1), root.Root()));
  ASSERT_TRUE(RecordMeasurement(measurement(3, 20, 10, "another", 1), root.Root()));
  EXPECT_EQ(MeasureTieIn(before, root.Root()),
            "With the configuration replaced, the battery drew 7.5 W on average (2 measurements).\n" + hint);
  root.WriteFile("sys/class/power_supply/AC/online", "1\n");
  EXPECT_EQ(MeasureTieIn(before, root.Root()),
            "With the configuration replaced, the battery drew 7.5 W on average (2 measurements).\n");
  EXPECT_EQ(MeasureTieIn(std::nullopt, root.Root()), "");
}

}  // namespace
}  // namespace kelvora::app

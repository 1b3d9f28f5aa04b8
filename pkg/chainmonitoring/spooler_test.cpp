/*
 * Checks the spooler against real temporary directories, comparing whole file contents, while a
 * simulated loop and a fixed time source make timers and stamps repeatable. Tests of a single
 * write call Flush directly; those of the timer call Start and move the loop's clock with Advance.
 * The helpers point the default spool directory at a path that does not exist, so a fallback shows
 * up as an error or in a path instead of reaching a real agent directory. Log behaviour is checked
 * by counting captured lines.
 */
#include "pkg/chainmonitoring/spooler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/logging/capture.h"

namespace dpx::chainmonitoring {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A file that can't be opened reads as an empty string, just like an empty file. Tests that care
// about the difference also ask fs::exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload makes a missing directory an empty list instead of an exception. Hidden
// files are listed too, so a leftover temporary file would show, and sorting is needed because
// directory order is unspecified.
std::vector<std::string> List(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory below `base`, removed at the end of the test.
class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    // mkdtemp writes the chosen name into `pattern` itself, which is why the path is built from it
    // only after the call has succeeded.
    std::string pattern = (base / "cm_spool_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

Config ServiceConfig(const std::string& dir) {
  Config cfg;
  cfg.service = "dpx_ztr";
  cfg.spool_directory = dir;
  return cfg;
}

// Whole seconds since the Unix epoch: 1714521600 is midnight UTC of that day, and the remaining
// 45045 are 12 h, 30 min and 45 s.
const async::testing::SimulatedTimeSource kSpoolTime(TimePoint(seconds(1714566645)));

// The options keep a pointer to the time source, so it has to outlive each spooler; a constant at
// namespace scope does.
SpoolerOptions Options(const std::string& missing_default) {
  SpoolerOptions o;
  o.time = &kSpoolTime;  // 2024-05-01 12:30:45 UTC
  o.default_spool_directory = missing_default;
  return o;
}

constexpr const char* kMissing = "/nonexistent/check_mk_agent/spool";

// Success is expressed as an empty message, so one comparison covers both outcomes. The
// placeholder is itself an invalid service name, so a forgotten template expansion is refused.
TEST(Config, Validate) {
  EXPECT_EQ(Validate(nullptr).Message(), "config cannot be nil");
  struct Case {
    std::string service;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"", "empty or invalid service name ''"},
                         {"dpx ztr", "empty or invalid service name 'dpx ztr'"},
                         {"{{.Service}}", "empty or invalid service name '{{.Service}}'"},
                         {"dpx_ztr", ""},
                         {"Alarms-1.x", ""}}) {
    Config cfg;
    cfg.service = c.service;
    EXPECT_EQ(Validate(&cfg).Message(), c.error) << c.service;
  }
}

TEST(Spooler, ConfigureKeepsTheEarlierConfigurationOnError) {
  Store store;
  Spooler spooler(store, Options(kMissing));
  // Before any configuration the getters still answer, with the placeholder and the default
  // interval.
  EXPECT_EQ(spooler.GetService(), "{{.Service}}");
  EXPECT_EQ(spooler.GetAggregationInterval(), std::chrono::minutes(1));
  Config good = ServiceConfig("");
  // Differs from the one-minute default, so the last check can tell the kept configuration from a
  // reset to defaults.
  good.aggregation_interval = seconds(30);
  ASSERT_FALSE(spooler.Configure(good));
  Config bad;
  bad.service = "dpx ztr";
  EXPECT_EQ(spooler.Configure(bad).Message(), "empty or invalid service name 'dpx ztr'");
  EXPECT_EQ(spooler.GetService(), "dpx_ztr");
  EXPECT_EQ(spooler.GetAggregationInterval(), seconds(30));
}

TEST(Spooler, EffectiveFileNames) {
  TempDir dir;
  struct Case {
    std::string service, spool_file_name, directory, metrics, stats;
  };
  // In order: empty directory, uppercase service, unexpanded file name, explicit file name with
  // its case kept, and a configured directory that does not exist. The first and last end in the
  // default directory.
  for (const Case& c : std::vector<Case>{
           {"dpx_ztr", "", "", std::string(kMissing) + "/dpx_ztr.txt",
            std::string(kMissing) + "/dpx_ztr_stats.txt"},
           {"DPX_ZTR", "", dir.str(), dir.str() + "/dpx_ztr.txt", dir.str() + "/dpx_ztr_stats.txt"},
           {"DPX_ZTR", "{{.Service}}", dir.str(), dir.str() + "/dpx_ztr.txt",
            dir.str() + "/dpx_ztr_stats.txt"},
           {"dpx_ztr", "Alarms-1", dir.str(), dir.str() + "/Alarms-1.txt",
            dir.str() + "/Alarms-1_stats.txt"},
           {"dpx_ztr", "", "/nonexistent/dir", std::string(kMissing) + "/dpx_ztr.txt",
            std::string(kMissing) + "/dpx_ztr_stats.txt"},
       }) {
    Store store;
    Spooler spooler(store, Options(kMissing));
    Config cfg = ServiceConfig(c.directory);
    cfg.service = c.service;
    cfg.spool_file_name = c.spool_file_name;
    ASSERT_FALSE(spooler.Configure(cfg));
    EXPECT_EQ(spooler.MetricsFilePath(), c.metrics) << c.spool_file_name << " " << c.directory;
    EXPECT_EQ(spooler.StatsFilePath(), c.stats);
  }
  Store store;
  // Built with the real default options, which is harmless here: Flush returns before any path is
  // worked out.
  Spooler unconfigured(store);
  EXPECT_EQ(unconfigured.Flush().Message(), "configuration not set");
}

// Metrics are filed in mixed order, while the expected text is sorted by title and item within a
// check. It also fixes the number style ("2.0" for a gauge set to 2) and the replacement of spaces
// in strings by underscores.
TEST(Spooler, FlushWritesBothFilesGolden) {
  TempDir dir;
  Store store;
  Spooler spooler(store, Options(kMissing));
  ASSERT_FALSE(spooler.Configure(ServiceConfig(dir.str())));
  store.Rate("dpx_ztr", "ToQUIL_AMQP", "events_sent_ok")->IncrementBy(17);
  store.Gauge("dpx_ztr", "FromRS_HMI_CAB2", "trainmode")->SetValue(2);
  store.Rate("dpx_ztr", "FromRS_AMQP", "jru_data")->IncrementBy(1523);
  store.String("dpx_ztr", "FromRS_HMI_CAB2", "trainmodedescription")->SetValue("Train mode 2");
  store.Rate("dpx_ztr", "FromRS_never", "ethpd");  // never incremented: no line
  auto h = store.Histogram("dpx_ztr", "ToQUIL_VT_v2_x_2xx", std::chrono::minutes(1));
  h->WithUnit(Unit::kMilliseconds);
  // With a single sample, average, median, 95th percentile and maximum are all 12.5 and the count
  // is 1, so the five histogram lines can be written down exactly.
  h->Append(12.5);
  // Filed before the configuration: written under the service name.
  store.Gauge(kServicePlaceholder, "FromRS_early", "")->SetValue(1);

  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "dpx_ztr.txt"),
            "<<<kd_generic_metrics>>>\n"
            "dpx_ztr multi,rate FromRS_AMQP,jru_data 1523\n"
            "dpx_ztr multi,gauge FromRS_HMI_CAB2,trainmode 2.0\n"
            "dpx_ztr multi,string FromRS_HMI_CAB2,trainmodedescription Train_mode_2\n"
            "dpx_ztr multi,rate ToQUIL_AMQP,events_sent_ok 17\n"
            "dpx_ztr multi,gauge:ms ToQUIL_VT_v2_x_2xx,Avg 12.5\n"
            "dpx_ztr multi,gauge:ms ToQUIL_VT_v2_x_2xx,Median 12.5\n"
            "dpx_ztr multi,gauge:ms ToQUIL_VT_v2_x_2xx,P95 12.5\n"
            "dpx_ztr multi,gauge:ms ToQUIL_VT_v2_x_2xx,Max 12.5\n"
            "dpx_ztr multi,rate:/m ToQUIL_VT_v2_x_2xx,Count 1\n"
            "dpx_ztr gauge FromRS_early 1.0\n");
  // No statistics were added, yet the file is still written, with its two header lines alone.
  EXPECT_EQ(ReadFile(dir.path() / "dpx_ztr_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // Nothing else is left in the directory, temporary files included.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"dpx_ztr.txt", "dpx_ztr_stats.txt"}));
}

TEST(Spooler, StatisticsLinesCarryTheFlushTimeStamp) {
  // The stamp is UTC whatever the local zone.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Zurich", 1);
  ::tzset();
  // With this zone in force, a stamp in local time would read 14:30:45, as Zurich is two hours
  // ahead of UTC in May; the expected 12:30:45 therefore tells the two apart.
  TempDir dir;
  Store store;
  Spooler spooler(store, Options(kMissing));
  ASSERT_FALSE(spooler.Configure(ServiceConfig(dir.str())));
  auto stat = *GaugeMetric::New("queue", "depth");
  stat->SetValue(3);
  store.AddStat("dpx_ztr", stat);
  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "dpx_ztr_stats.txt"),
            "<<<stats>>>\nFORMAT=MLF1\n2024-05-01 12:30:45 dpx_ztr multi,gauge queue,depth 3.0\n");
  // An unset variable is not the same as an empty one, so it is unset again instead of being set
  // to "". tzset then makes the C library take over the restored zone.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The expected text has 37,915 bytes, more than nine times the 4096-byte buffer, so lines meet the
// buffer's edge at many different offsets. A line lost, doubled or cut at a flush would break the
// comparison.
TEST(Spooler, LargeFilesAreWrittenWhole) {
  TempDir dir;
  Store store;
  Spooler spooler(store, Options(kMissing));
  ASSERT_FALSE(spooler.Configure(ServiceConfig(dir.str())));
  std::string want = "<<<kd_generic_metrics>>>\n";
  for (int i = 0; i < 500; ++i) {
    // Zero padding makes text order equal number order, so the expected text can be built in the
    // same loop. The first entry is incremented by 0 and still expects a line.
    const std::string title = fmt::format("FromRS_{:04d}", i);
    store.Rate("dpx_ztr", title, std::string(40, 'x'))->IncrementBy(i);
    want += fmt::format("dpx_ztr multi,rate {},{} {}\n", title, std::string(40, 'x'), i);
  }
  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(ReadFile(dir.path() / "dpx_ztr.txt"), want);
}

TEST(Spooler, CopiesWhenTheTemporaryDirectoryIsOnAnotherFileSystem) {
  struct stat shm {
  }, tmp{};
  // Compares device numbers, since the copy is reached only if the rename fails across file
  // systems. Where both directories share one, the test would pass without testing anything, so it
  // is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
  }
  // The spool directory is on /dev/shm and the temporary files are in the usual temporary
  // directory, which makes each move cross file systems.
  TempDir spool("/dev/shm");
  TempDir temp;
  Store store;
  SpoolerOptions opts = Options(kMissing);
  opts.temp_directory = temp.str();
  Spooler spooler(store, opts);
  ASSERT_FALSE(spooler.Configure(ServiceConfig(spool.str())));
  store.Rate("dpx_ztr", "a", "")->Increment();
  // An earlier, longer file is truncated by the copy.
  std::ofstream(spool.path() / "dpx_ztr.txt") << std::string(10000, 'z');
  ASSERT_FALSE(spooler.Flush());
  EXPECT_EQ(ReadFile(spool.path() / "dpx_ztr.txt"), "<<<kd_generic_metrics>>>\ndpx_ztr rate a 1\n");
  EXPECT_EQ(ReadFile(spool.path() / "dpx_ztr_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  // The copy leaves its source behind, so an empty directory shows that WriteSpoolFile removed the
  // temporary files itself.
  EXPECT_TRUE(List(temp.path()).empty());
}

// Covers three outcomes: a copy that fails while writing, a source that does not exist, and a
// plain rename. The failed copy leaves `src` in place, which is why the last step can still move
// it.
TEST(MoveOrCopyFile, ReportsACopyThatCannotBeWritten) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  std::ofstream(src) << "data";
  // /dev/full is another file system and refuses every write.
  errors::Error err = MoveOrCopyFile(src, "/dev/full");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No space left on device"), std::string::npos) << err.Message();
  EXPECT_TRUE(MoveOrCopyFile(dir.path() / "missing", dir.path() / "dst"));
  ASSERT_FALSE(MoveOrCopyFile(src, dir.path() / "dst"));
  EXPECT_EQ(ReadFile(dir.path() / "dst"), "data");
  // Within one directory the rename succeeds and takes the source away; after a copy it would
  // still exist.
  EXPECT_FALSE(fs::exists(src));
}

// Each block stops at a different check in Start, and none gets as far as the log line that
// announces the spooler.
TEST(Spooler, StartChecks) {
  logging::ScopedCapture cap;
  Store store;
  async::testing::SimulatedDispatcher loop;
  async::TaskCounter tasks;
  async::StopSignal stop;
  {
    Spooler spooler(store, Options(kMissing));
    EXPECT_EQ(spooler.Start(loop, stop, &tasks).Message(), "configuration not set");
  }
  {
    Spooler spooler(store, Options(kMissing));
    ASSERT_FALSE(spooler.Configure(ServiceConfig("")));
    EXPECT_EQ(spooler.Start(loop, stop, nullptr).Message(), "waitgroup not provided");
  }
  {
    TempDir dir;
    Spooler spooler(store, Options(kMissing));
    Config cfg = ServiceConfig(dir.str());
    cfg.is_disabled = true;
    // An interval of 1 ms would give about a thousand flushes in the second advanced below, so an
    // empty directory means no timer was started.
    cfg.flush_interval = milliseconds(1);
    ASSERT_FALSE(spooler.Configure(cfg));
    EXPECT_FALSE(spooler.Start(loop, stop, &tasks));
    EXPECT_EQ(tasks.Count(), 0);
    loop.Advance(seconds(1));
    EXPECT_TRUE(List(dir.path()).empty());
  }
  EXPECT_EQ(cap->Count("Starting Chain Monitoring spooler"), 0);
}

TEST(Spooler, StartLogsTheDefaultsInUse) {
  logging::ScopedCapture cap;
  Store store;
  async::testing::SimulatedDispatcher loop;
  async::TaskCounter tasks;
  async::StopSignal stop;
  Spooler spooler(store, Options(kMissing));
  // A missing directory, an unexpanded file name and no intervals: each setting falls back, so
  // each of the four default messages is expected once.
  Config cfg = ServiceConfig("/nonexistent/dir");
  cfg.spool_file_name = "{{.Service}}";
  ASSERT_FALSE(spooler.Configure(cfg));
  ASSERT_FALSE(spooler.Start(loop, stop, &tasks));
  // Stop only signals. The loop has to run before the end callback logs the stopping line and
  // counts the task down.
  spooler.Stop();
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(cap->Count(Level::kDebug, "Starting Chain Monitoring spooler"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Using service name dpx_ztr as spool file name"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Using default value 5s as flush interval"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Using default value 1m0s as aggregation interval"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, std::string("Using default spool directory ") + kMissing), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Stopping Chain Monitoring spooler"), 1);
}

// Advances to 1 ms before the first deadline, then onto it, to fix the exact moment of the first
// flush. The counter then goes from 1 to 42 (1 + 41), which shows that the file is replaced and
// that a flush does not reset the value.
TEST(Spooler, RunningSpoolerWritesEveryInterval) {
  logging::ScopedCapture cap;
  TempDir dir;
  Store store;
  async::testing::SimulatedDispatcher loop;
  async::TaskCounter tasks;
  async::StopSignal stop;
  Spooler spooler(store, Options(kMissing));
  Config cfg = ServiceConfig(dir.str());
  cfg.flush_interval = seconds(5);
  ASSERT_FALSE(spooler.Configure(cfg));
  auto rate = store.Rate("dpx_ztr", "FromRS_x", "ethpd");
  rate->Increment();
  ASSERT_FALSE(spooler.Start(loop, stop, &tasks));
  EXPECT_EQ(tasks.Count(), 1);
  const fs::path file = dir.path() / "dpx_ztr.txt";
  loop.Advance(milliseconds(4999));
  EXPECT_FALSE(fs::exists(file)) << "the first flush comes one interval after the start";
  loop.Advance(milliseconds(1));
  EXPECT_EQ(ReadFile(file), "<<<kd_generic_metrics>>>\ndpx_ztr multi,rate FromRS_x,ethpd 1\n");
  EXPECT_EQ(ReadFile(dir.path() / "dpx_ztr_stats.txt"), "<<<stats>>>\nFORMAT=MLF1\n");
  rate->IncrementBy(41);
  loop.Advance(seconds(5));
  EXPECT_EQ(ReadFile(file), "<<<kd_generic_metrics>>>\ndpx_ztr multi,rate FromRS_x,ethpd 42\n");
  stop.Cancel();  // the parent's stop signal ends the task too
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(cap->Count(Level::kDebug, "Stopping Chain Monitoring spooler"), 1);
  EXPECT_EQ(cap->Count(Level::kError, "Failed to flush Chain Monitoring data"), 0);
}

TEST(Spooler, LastingFailureLogsOneErrorThenDebugLines) {
  logging::ScopedCapture cap;
  TempDir base;
  const fs::path dir = base.path() / "spool";
  fs::create_directory(dir);
  Store store;
  store.Rate("dpx_ztr", "FromRS_x", "ethpd")->Increment();
  async::testing::SimulatedDispatcher loop;
  Spooler spooler(store, Options(kMissing));
  Config cfg = ServiceConfig(dir.string());
  cfg.flush_interval = seconds(5);
  ASSERT_FALSE(spooler.Configure(cfg));
  async::TaskCounter tasks;
  async::StopSignal stop;
  ASSERT_FALSE(spooler.Start(loop, stop, &tasks));
  // Each Tick covers exactly one flush interval, so calls to it and flushes correspond one to one.
  struct {
    async::testing::SimulatedDispatcher& loop;
    void Tick() { loop.Advance(seconds(5)); }  // one flush
  } ticks{loop};

  ticks.Tick();
  EXPECT_TRUE(fs::exists(dir / "dpx_ztr.txt"));
  // With the configured directory gone, the spooler falls back to the default, which is missing as
  // well, so creating the temporary file fails at each tick with the same text.
  fs::remove_all(dir);
  ticks.Tick();
  ticks.Tick();
  ticks.Tick();
  // Three failing ticks give one error line, then two debug lines.
  EXPECT_EQ(cap->Count(Level::kError, "Failed to flush Chain Monitoring data"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "failed to create temporary generic metrics spool file"), 2);

  fs::create_directory(dir);  // back again: the next flush succeeds
  ticks.Tick();
  EXPECT_EQ(ReadFile(dir / "dpx_ztr.txt"),
            "<<<kd_generic_metrics>>>\ndpx_ztr multi,rate FromRS_x,ethpd 1\n");
  fs::remove_all(dir);  // and a later failure is an error again
  ticks.Tick();
  // The successful flush in between cleared the remembered message, so the same failure counts as
  // new and raises the total from 1 to 2.
  EXPECT_EQ(cap->Count(Level::kError, "Failed to flush Chain Monitoring data"), 2);

  spooler.Stop();
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_FALSE(stop.IsStopped());  // Stop ends only the spooler's own task
}

TEST(Spooler, FailedMetricsFlushSkipsStatsAndLeavesNoTemporaryFile) {
  TempDir dir;
  Store store;
  Spooler spooler(store, Options(kMissing));
  ASSERT_FALSE(spooler.Configure(ServiceConfig(dir.str())));
  store.Rate("dpx_ztr", "a", "")->Increment();
  ASSERT_FALSE(spooler.Flush());
  // Removed so that its absence after the failing flush proves that the stats step was not
  // reached; an old file would hide that.
  fs::remove(dir.path() / "dpx_ztr_stats.txt");
  // A directory in place of the metrics file makes the rename and the copy fail.
  fs::remove(dir.path() / "dpx_ztr.txt");
  fs::create_directory(dir.path() / "dpx_ztr.txt");
  // The message names only the step that failed, not the system's reason.
  EXPECT_EQ(spooler.Flush().Message(),
            "failed to move or copy temporary generic metrics spool file to spool directory");
  EXPECT_FALSE(fs::exists(dir.path() / "dpx_ztr_stats.txt"));
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"dpx_ztr.txt"});  // no temporary file
}

// The same 1.5 shows the border between the two styles: 1500 ms is at least one second and becomes
// "1.5s", while 250 ms stays in its own unit. Zero is handled apart and reads "0s".
TEST(FormatDuration, GoStyle) {
  EXPECT_EQ(FormatDuration(seconds(5)), "5s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(1)), "1m0s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace dpx::chainmonitoring

/*
 * Checks how a configuration turns into outputs, levels and files, and how the rotating file
 * behaves at its size limit. The logger is process-wide, so the fixture puts the earlier outputs
 * back after each test. The InitLogger tests log through the public functions and then parse the
 * JSON lines that reached the files. The rotation test drives one output directly with a simulated
 * clock and leaves the global logger alone.
 */
#include "pkg/logging/init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/logging/capture.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/rotating_file.h"
#include "pkg/timesource/testing/simulated_time_source.h"

namespace dpx::logging {
namespace {
namespace fs = std::filesystem;

class InitLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Outputs();
    // The process id and test name keep parallel runs and tests out of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("dpx_logging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Restoring the outputs first takes the test's file outputs out of the logger before their
    // directory is deleted.
    SetOutputs(saved_);
    fs::remove_all(dir_);
  }
  std::vector<nlohmann::json> ReadLines(const fs::path& p) {
    // Flushing comes first so that lines an output still holds back are in the file when it is
    // read. A file that does not exist gives an empty list, and a line that is not JSON throws and
    // fails the test.
    FlushAll();
    std::vector<nlohmann::json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::shared_ptr<Output>> saved_;
  fs::path dir_;
};

TEST_F(InitLoggerTest, LevelsPerOutput) {
  struct Case {
    std::string stdout_level, file_filter;
    std::vector<Level> file_gets;
    Level gate;
  } cases[] = {
      // standard output is disabled here, so only the file sets the gate
      {"debug", "warn", {Level::kError, Level::kWarning}, Level::kWarning},
      {"error",
       "debug",
       {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug},
       Level::kDebug},
      {"", "bogus", {Level::kError, Level::kWarning, Level::kInfo}, Level::kInfo},
  };
  for (const auto& c : cases) {
    // Each case starts without the directory, so lines from the previous case cannot be counted
    // again.
    fs::remove_all(dir_);
    Config cfg;
    cfg.stdout_level = c.stdout_level;
    cfg.disable_stdout = true;
    fs::path file = dir_ / "sub" / "service.log";  // the directory is created
    cfg.log_files.push_back({file.string(), c.file_filter, std::nullopt});
    InitLogger(cfg);
    EXPECT_TRUE(Enabled(c.gate));
    // Level numbers grow with verbosity, so adding one gives the next level that must be shut out:
    // with "warn", warnings are enabled and info is not.
    EXPECT_FALSE(Enabled(static_cast<Level>(static_cast<int>(c.gate) + 1)));
    Error("e");
    Warning("w");
    Info("i");
    Debug("d");
    Trace("t");
    auto lines = ReadLines(file);
    std::vector<Level> got;
    for (const auto& j : lines) {
      if (j["message"].get<std::string>().starts_with("failed to parse")) continue;
      got.push_back(*ParseLevel(j["level"].get<std::string>()));
    }
    EXPECT_EQ(got, c.file_gets) << c.stdout_level << "/" << c.file_filter;
  }
}

TEST_F(InitLoggerTest, UnparsableFileLevelIsReportedAndInfoUsed) {
  Config cfg;
  cfg.stdout_level = "warn";
  cfg.disable_stdout = true;  // the warning then goes to the earlier outputs only
  auto cap = std::make_shared<CaptureOutput>(Level::kTrace);
  fs::path file = dir_ / "x.log";
  // The warning about the second file reaches the first, already configured.
  cfg.log_files.push_back({(dir_ / "y.log").string(), std::nullopt, 1});
  cfg.log_files.push_back({file.string(), "loud", std::nullopt});
  InitLogger(cfg);
  // Added only after InitLogger, which drops all outputs installed before it.
  AddOutput(cap);
  Info("after");
  auto lines = ReadLines(dir_ / "y.log");
  // Two lines are due: the warning about the second file, and "after", which passes because a file
  // without a filter takes info.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0]["message"],
            "failed to parse loglevel loud for " + file.string() + ", using info as default");
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_TRUE(lines[0].contains("@timestamp"));
}

TEST(RotatingFile, RotatesKeepsThreeBackupsAndDropsOldOnes) {
  fs::path dir = fs::temp_directory_path() / ("dpx_rotate_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  timesource::testing::SimulatedTimeSource time(std::chrono::system_clock::now());
  // An old backup from two days ago goes at the first rotation.
  fs::create_directories(dir);
  // The backup's age shows in its name, which carries a date in the year 2000.
  std::ofstream(dir / "svc-2000-01-01T00-00-00.000.log") << "old\n";
  RotationPolicy policy;
  policy.max_bytes = 100;
  RotatingFileOutput out((dir / "svc.log").string(), Level::kInfo, policy, time);
  std::string line(39, 'x');  // 40 bytes with the line break: two lines per file
  // Two lines make 80 bytes and a third would make 120, above the limit of 100. Twelve lines
  // therefore fill six files: five rotations leave five backups, of which three may stay.
  for (int i = 0; i < 12; ++i) {
    time.Advance(std::chrono::seconds(1));  // each backup gets a name of its own
    // WriteLine returns an error value, so false means that the line was written.
    ASSERT_FALSE(out.WriteLine(line)) << i;
  }
  std::vector<std::string> names;
  for (const auto& de : fs::directory_iterator(dir)) names.push_back(de.path().filename());
  // In ASCII '-' sorts before '.', so the backups "svc-..." come first and the live "svc.log" is
  // last.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4U) << "the live file and three backups";
  EXPECT_EQ(names.back(), "svc.log");
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    EXPECT_TRUE(names[i].starts_with("svc-")) << names[i];
    // Only the length is compared, as the time stamps depend on when the test runs.
    EXPECT_EQ(names[i].size(), std::string("svc-2006-01-02T15-04-05.000.log").size());
  }
  EXPECT_EQ(fs::file_size(dir / "svc.log"), 80U);
  EXPECT_TRUE(out.WriteLine(std::string(200, 'y'))) << "a line larger than the limit is refused";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dpx::logging

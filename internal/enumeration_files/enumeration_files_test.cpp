/*
 * Checks the loading of enumeration files and the choice of frames per measurements file without
 * touching the disk. The loading tests combine a fixed configuration of two versions with an
 * in-memory reader, and leave out a path to provoke a failure. The frame tests need no reader:
 * they pair a small set of frames around the period limit with file names that hold one, both or
 * none of the deciding words.
 */
#include "internal/enumeration_files/enumeration_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/logging/capture.h"

namespace dpx::enumeration_files {
namespace {

using namespace std::chrono_literals;

// Files served from memory: path → content (absent paths fail to open).
ef::EnumerationFilesReader MemoryReader(std::map<std::string, std::string> files) {
  class Mem final : public ef::ReadCloser {
   public:
    explicit Mem(std::string c) : c_(std::move(c)) {}
    errors::Result<std::string> ReadAll() override { return c_; }
    errors::Error Close() override { return {}; }

   private:
    std::string c_;
  };
  // The map is captured by value, so the reader stays usable after MemoryReader has returned. Each
  // open gets its own Mem with a copy of the content.
  return [files](const std::string& path) -> errors::Result<std::unique_ptr<ef::ReadCloser>> {
    auto it = files.find(path);
    if (it == files.end()) return errors::Errorf("open {}: no such file", path);
    return std::unique_ptr<ef::ReadCloser>(new Mem(it->second));
  };
}

// The identifier is the only part that varies, so a test can tell from a loaded header which file
// it came from.
std::string Valid(const std::string& id) {
  return "version: 1.0.0\nheader:\n  identifier: " + id +
         "\n  rollingstock: ZTR\n  version: \"1\"\nfields: []\n";
}

// Both versions use the same two file names and differ only in directory, so m.yml is looked up as
// /e/4.87/m.yml and as /e/5.1/m.yml.
ef::EnumerationsConfig TwoBaselines() {
  return {{"4.87", {"/e/4.87", {{"m.yml", "measurements", 1s}, {"c.yml", "counters", {}}}}},
          {"5.1", {"/e/5.1", {{"m.yml", "measurements", 1s}, {"c.yml", "counters", {}}}}}};
}

TEST(LoadAMQPEnumsTest, LoadsEveryBaseline) {
  auto loaded = LoadAMQPEnums(TwoBaselines(), MemoryReader({{"/e/4.87/m.yml", Valid("m.yml")},
                                                            {"/e/4.87/c.yml", Valid("c.yml")},
                                                            {"/e/5.1/m.yml", Valid("m.yml")},
                                                            {"/e/5.1/c.yml", Valid("c.yml")}}));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at("5.1").Measurements.size(), 1u);
  // Finding "c.yml" here shows that the counters file did not end up among the measurements.
  EXPECT_EQ(loaded->at("5.1").Counters.at(0).header.identifier, "c.yml");
}

TEST(LoadAMQPEnumsTest, OneMissingFileLeavesNoBaselineLoaded) {
  logging::ScopedCapture cap;
  // Only /e/5.1/c.yml is absent. Version 4.87 is complete, yet it must not be returned either.
  auto loaded = LoadAMQPEnums(TwoBaselines(), MemoryReader({{"/e/4.87/m.yml", Valid("m.yml")},
                                                            {"/e/4.87/c.yml", Valid("c.yml")},
                                                            {"/e/5.1/m.yml", Valid("m.yml")}}));
  EXPECT_FALSE(loaded.has_value());
  EXPECT_EQ(
      cap->Count(logging::Level::kError, "Failed to load version 5.1 enumeration files for AMQP"),
      1);
}

// An empty configuration is a success with an empty map, distinct from the empty optional that
// means failure.
TEST(LoadAMQPEnumsTest, NoBaselineConfiguredGivesAnEmptyTable) {
  auto loaded = LoadAMQPEnums({}, MemoryReader({}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
}

ethpd::model::Frames Frames() {
  ethpd::model::Frames frames;
  auto add = [&](std::string name, std::chrono::nanoseconds period) {
    ethpd::model::Frame f;
    f.name = name;
    f.period = period;
    frames.emplace(name, f);
  };
  add("F64", 64ms);
  // Sits exactly on the limit of 1.024 s, so it shows that the limit itself belongs to the
  // "general" side.
  add("F1024", 1024ms);
  add("F4096", 4096ms);
  return frames;
}

// Takes a copy to sort, so that the comparison does not depend on the order in which the frames
// are visited.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FramesInMeasurementsFilesTest, ChoosesByNameAndPeriod) {
  ef::EnumerationsConfig config = {{"5.1",
                                    {"/e",
                                     {{"ztr_general_v1", "measurements", 1s},
                                      {"ztr_version_v1", "measurements", 60s},
                                      {"ztr_general_version", "measurements", 1s},
                                      {"ztr_other", "measurements", 1s},
                                      {"general_counters", "counters", {}}}}}};
  auto lists = GetFramesInMeasurementsEnumFiles(Frames(), config, "5.1");
  ASSERT_TRUE(lists.ok()) << lists.error().Message();
  // Five files give three entries: "ztr_other" holds neither word, and "general_counters" is
  // skipped for its type although its name matches.
  EXPECT_EQ(lists->size(), 3u);
  EXPECT_EQ(Sorted(lists->at("ztr_general_v1")), (std::vector<std::string>{"F1024", "F64"}));
  EXPECT_EQ(lists->at("ztr_version_v1"), (std::vector<std::string>{"F4096"}));
  EXPECT_EQ(lists->at("ztr_general_version").size(), 3u);
  EXPECT_EQ(lists->count("ztr_other"), 0u);
  EXPECT_EQ(lists->count("general_counters"), 0u);
}

// The two failures are told apart by message: a version that is not configured, and a configured
// one whose files match no frame.
TEST(FramesInMeasurementsFilesTest, Errors) {
  ef::EnumerationsConfig config = {{"5.1", {"/e", {{"ztr_other", "measurements", 1s}}}}};
  auto missing = GetFramesInMeasurementsEnumFiles(Frames(), config, "4.87");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "could not find baseline version enumerations in config");
  auto none = GetFramesInMeasurementsEnumFiles(Frames(), config, "5.1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no frames found");
}

}  // namespace
}  // namespace dpx::enumeration_files

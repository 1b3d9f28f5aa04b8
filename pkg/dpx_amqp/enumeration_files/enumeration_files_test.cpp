/*
 * Pins down how enumeration YAML becomes checked data, from a single text up to a configured set
 * of files. The parse and validation tests work on texts in memory: Parse decides whether the
 * shape is acceptable, and Validate then judges the values of what was parsed. The load tests go
 * through LoadEnumerationFiles or its narrower relatives, mostly on files written to a temporary
 * directory, and check that one kind can fail while the other still loads. Error messages are
 * compared literally in many places, so a change of wording in the loader shows up here.
 */
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/logging/capture.h"

namespace dpx::dpx_amqp::enumeration_files {
namespace {

namespace fs = std::filesystem;

const char* kValid = R"(version: 1.0.0
header:
  identifier: ztr_general
  rollingstock: ZTR
  version: "3"
metadata:
  owner: shore
fields:
  - name: BCU_A1_LIFEWORD
    type: ubyte
    description: life word
  - name: HVAC
    type: booleans
    fields:
      - name: HVAC_ON
        type: boolean
  - name: MODE
    type: enum
    enum:
      - name: "off"
        value: 0
      - name: "on"
        value: 1
    metadata:
      unit: none
)";

// The arguments go into the YAML as written, so a caller that needs a quoted value has to pass the
// quotes too. The text ends in a newline at top level, which lets a test append a further
// top-level key to it.
std::string WithHeader(const std::string& version, const std::string& identifier,
                       const std::string& rollingstock, const std::string& header_version) {
  return "version: " + version + "\nheader:\n  identifier: " + identifier +
         "\n  rollingstock: " + rollingstock + "\n  version: " + header_version + "\nfields: []\n";
}

TEST(ParseTest, ReadsTheWholeFormat) {
  auto e = Parse(kValid);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->version, "1.0.0");
  EXPECT_EQ(e->header.identifier, "ztr_general");
  EXPECT_EQ(e->header.rollingstock, "ZTR");
  EXPECT_EQ(e->header.version, "3");
  ASSERT_TRUE(e->metadata.has_value());
  ASSERT_EQ(e->fields.size(), 3u);
  EXPECT_EQ(e->fields[0].name, "BCU_A1_LIFEWORD");
  EXPECT_EQ(e->fields[0].type, "ubyte");
  EXPECT_EQ(e->fields[0].description, "life word");
  ASSERT_EQ(e->fields[1].fields.size(), 1u);
  EXPECT_EQ(e->fields[1].fields[0].name, "HVAC_ON");
  ASSERT_EQ(e->fields[2].enum_.size(), 2u);
  EXPECT_EQ(e->fields[2].enum_[1].name, "on");
  EXPECT_EQ(e->fields[2].enum_[1].value, 1);
  EXPECT_TRUE(e->fields[2].metadata.has_value());
  // An Error converts to true when it holds a failure, so false here means the file passed
  // validation.
  EXPECT_FALSE(Validate(*e));
}

// Each content breaks one rule of the strict reading. A key that is unknown or repeated must fail
// the parse instead of being dropped, at top level as well as inside the header and a field.
TEST(ParseTest, StrictReadingRejectsUnknownAndRepeatedKeys) {
  struct Case {
    std::string name, content, part;
  };
  const std::string base = WithHeader("1.0.0", "x", "ZTR", "1");
  for (const auto& c : std::vector<Case>{
           {"extra top-level key", base + "extra: 1\n", "field extra not found"},
           {"fields twice", base + "fields: []\n", "repeated mapping key"},
           {"unknown header key", "version: 1.0.0\nheader:\n  identifier: x\n  colour: red\n",
            "field colour"},
           {"unknown field key", "version: 1.0.0\nfields:\n  - name: a\n    size: 3\n",
            "field size"},
           {"enum value not a number",
            "version: 1.0.0\nfields:\n  - name: a\n    enum:\n      - value: one\n",
            "into an integer"},
           {"fields not a list", "version: 1.0.0\nfields: 3\n", "not a list"},
           {"not a mapping", "- 1\n- 2\n", "cannot unmarshal"},
           {"broken YAML", "version: [1.0.0\n", ""},
       }) {
    auto e = Parse(c.content, "f.yml");
    ASSERT_FALSE(e.ok()) << c.name;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the next check
    // looks for the detail anywhere in the message.
    EXPECT_EQ(e.error().Message().rfind("unmarshalling error: ", 0), 0u) << e.error().Message();
    EXPECT_NE(e.error().Message().find(c.part), std::string::npos) << e.error().Message();
  }
}

TEST(ParseTest, EnumValuesAreYAMLIntegers) {
  struct Case {
    std::string written;
    bool ok;
    std::int64_t value;
  };
  // Accepted are decimal, 0x and 0o forms with an optional sign in front: 0x1F is 1*16+15 = 31,
  // 0o17 is 1*8+7 = 15. The prefix must be lower case and the sign must precede it, so 0X1F and
  // 0x-1 fail. Quoted or !!str values are texts even when they look like numbers, and one past
  // INT64_MAX is refused rather than wrapped.
  const std::vector<Case> cases{
      {"5", true, 5},
      {"+5", true, 5},
      {"-5", true, -5},
      {"0", true, 0},
      {"0x1F", true, 31},
      {"0x1f", true, 31},
      {"-0x10", true, -16},
      {"0o17", true, 15},
      {"+0o17", true, 15},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"\"5\"", false, 0},
      {"'5'", false, 0},
      {"!!str 5", false, 0},
      {"0o18", false, 0},
      {"0x", false, 0},
      {"0X1F", false, 0},
      {"1.5", false, 0},
      {"--5", false, 0},
      {"0x-1", false, 0},
      {"five", false, 0},
      {"[5]", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The value sits on the seventh line, after eight blanks and the seven characters of "value:
    // ", so it starts at column 16. The 7:16 expected below depends on this layout and must follow
    // any change to it.
    const std::string content =
        "version: 1.0.0\nfields:\n  - name: a\n    type: enum\n    enum:\n      - name: x\n"
        "        value: " +
        c.written + "\n";
    auto e = Parse(content, "/etc/enum/m.yml");
    ASSERT_EQ(e.ok(), c.ok) << (e.ok() ? "" : e.error().Message());
    if (c.ok) {
      EXPECT_EQ(e->fields.at(0).enum_.at(0).value, c.value);
    } else {
      // The file, line and column of the value.
      EXPECT_EQ(e.error().Message().rfind("unmarshalling error: /etc/enum/m.yml:7:16: ", 0), 0u)
          << e.error().Message();
      EXPECT_NE(e.error().Message().find("into an integer"), std::string::npos);
    }
  }
}

// Validate stops at its first finding, so a file with several gaps yields one message. The order
// is format version, identifier, rollingstock, then the header's own version.
TEST(ValidateTest, ChecksInOrder) {
  struct Case {
    std::string content, error;
  };
  for (const auto& c : std::vector<Case>{
           {WithHeader("1.0", "x", "ZTR", "1"),
            "validation failure, only version 1.0.0 is supported"},
           {WithHeader("1.0.0", "\"\"", "\"\"", "\"\""), "validation failure, identifier missing"},
           {WithHeader("1.0.0", "x", "", ""), "validation failure, rollingstock missing"},
           {WithHeader("1.0.0", "x", "ZTR", ""), "validation failure, version metadata missing"},
           {"", "validation failure, only version 1.0.0 is supported"},
       }) {
    // These contents must parse: a missing or wrong value is a matter for Validate, not for Parse.
    auto e = Parse(c.content);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    auto err = Validate(*e);
    ASSERT_TRUE(err) << c.content;
    EXPECT_EQ(err.Message(), c.error);
  }
}

// Gives a test its own directory, named after the process id and the test, so that test processes
// running side by side do not overwrite each other's files.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("enumfiles-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a loader can open it.
    std::ofstream(dir_ / name) << content;
  }
  // Tests pass the file name as identifier, so a loaded header tells which file it came from.
  std::string Valid(const std::string& identifier) {
    return WithHeader("1.0.0", identifier, "ZTR", "1");
  }
  Enumerations Config(std::vector<File> files) { return {dir_.string(), std::move(files)}; }

  fs::path dir_;
};

// The configuration names m2.yml before m1.yml, so the expected order cannot come from sorting by
// name. x.yml is never written, and the load still reports no error: a file of another kind is not
// opened.
TEST_F(LoadTest, LoadsBothKindsInConfigurationOrder) {
  Write("m1.yml", Valid("m1.yml"));
  Write("m2.yml", Valid("m2.yml"));
  Write("c1.yml", Valid("c1.yml"));
  auto r = LoadEnumerationFiles(Config({{"m2.yml", "measurements", std::chrono::seconds(1)},
                                        {"c1.yml", "counters", {}},
                                        {"m1.yml", "measurements", {}},
                                        {"x.yml", "other", {}}}));
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(r.measurements.size(), 2u);
  EXPECT_EQ(r.measurements[0].header.identifier, "m2.yml");
  EXPECT_EQ(r.measurements[1].header.identifier, "m1.yml");
  ASSERT_EQ(r.counters.size(), 1u);
}

TEST_F(LoadTest, AMissingFileFailsItsKindAndOnlyItIsNamed) {
  // The capture has to exist before the load, as it counts the log lines written from here on.
  logging::ScopedCapture cap;
  Write("a.yml", Valid("a.yml"));
  Write("c.yml", Valid("c.yml"));
  auto r = LoadEnumerationFiles(Config(
      {{"a.yml", "measurements", {}}, {"b.yml", "measurements", {}}, {"c.yml", "counters", {}}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(),
            "failed to parse enumeration files for measurements: failed to read enumeration "
            "files: [b.yml]");
  EXPECT_TRUE(errors::Is(r.error, ErrEnumerationReadFailed));
  // a.yml is valid, but one failed file empties the list of its kind; a partial list is not
  // returned.
  EXPECT_TRUE(r.measurements.empty());
  EXPECT_EQ(r.counters.size(), 1u);
  EXPECT_EQ(cap->Count(logging::Level::kError, "failed to read file 'b.yml'"), 1);
}

// bad.yml fails in the parse and old.yml in the validation, yet both end up in the same bracketed
// list. The second line of the message arises because no counters file is configured, which is an
// error of its own.
TEST_F(LoadTest, FailedNamesAreListedWithBlanksAndBothKindsJoined) {
  Write("bad.yml", Valid("bad.yml") + "extra: 1\n");
  Write("old.yml", WithHeader("1.0", "x", "ZTR", "1"));
  auto r = LoadEnumerationFiles(
      Config({{"bad.yml", "measurements", {}}, {"old.yml", "measurements", {}}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(),
            "failed to parse enumeration files for measurements: failed to read enumeration "
            "files: [bad.yml old.yml]\n"
            "failed to parse enumeration files for counters: no valid enumeration files were "
            "found: type counters");
  EXPECT_TRUE(errors::Is(r.error, ErrNoEnumerationFilesFound));
}

// A file over the limit fails its kind with the limit named, whether its
// size shows it or (a device) only the reading does; the rest loads.
TEST_F(LoadTest, FilesOverTheLimitAreRefused) {
  logging::ScopedCapture cap;
  const std::string valid = Valid("big.yml");
  // Valid YAML, padded with a comment to one byte over the limit.
  Write("big.yml",
        valid + "#" + std::string(kMaxEnumerationFileBytes - valid.size() - 2, 'x') + "\n");
  // The padding adds one '#', the run of x and one newline: size + 1 + (limit - size - 2) + 1
  // gives exactly the limit, the largest size that still loads.
  ASSERT_EQ(fs::file_size(dir_ / "big.yml"), kMaxEnumerationFileBytes);
  Write("c.yml", Valid("c.yml"));
  auto r =
      LoadEnumerationFiles(Config({{"big.yml", "measurements", {}}, {"c.yml", "counters", {}}}));
  EXPECT_FALSE(r.error) << "a file of exactly the limit loads: " << r.error.Message();
  EXPECT_EQ(cap->Count(logging::Level::kError, "failed to close enumeration file"), 0);

  // One more byte takes the file past the limit; it lands in a comment, so the YAML stays valid
  // and size is the sole reason to refuse it.
  std::ofstream(dir_ / "big.yml", std::ios::app) << "#";
  r = LoadEnumerationFiles(Config({{"big.yml", "measurements", {}}, {"c.yml", "counters", {}}}));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.measurements.empty());
  EXPECT_EQ(r.counters.size(), 1u);
  EXPECT_EQ(cap->Count(logging::Level::kError, "failed to read file 'big.yml'"), 1);
  // For a regular file the refusal comes from opening it, before ReadAll is reached.
  auto opened = FileSystemReader()((dir_ / "big.yml").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(),
            (dir_ / "big.yml").string() + ": file is larger than the limit of 4 MiB");

  // The device has no telling size and never ends, so opening succeeds and ReadAll has to stop by
  // itself. The limit passed here, 1 << 20 bytes, is the 1 MiB named in the message.
  auto device = FileSystemReader(1 << 20)("/dev/zero");
  ASSERT_TRUE(device.ok()) << device.error().Message();
  auto content = (*device)->ReadAll();
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().Message(), "/dev/zero: file is larger than the limit of 1 MiB");
}

// m.yml does not exist either, so an attempt to read it would give a read failure naming it. The
// error for finding no files shows that the kind is compared with case and the entry skipped.
TEST_F(LoadTest, AKindWrittenInCapitalsIsNeverRead) {
  Write("c.yml", Valid("c.yml"));
  auto r = LoadEnumerationTypeFiles(
      Config({{"m.yml", "Measurements", {}}, {"c.yml", "counters", {}}}), kMeasurements);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(errors::Is(r.error, ErrNoEnumerationFilesFound));
  EXPECT_EQ(r.error.Message(),
            "failed to parse enumeration files for measurements: no valid enumeration files were "
            "found: type measurements");
}

TEST_F(LoadTest, ACloseFailureIsLoggedAndChangesNothing) {
  logging::ScopedCapture cap;
  // Reads well and fails on Close, which a file on disk can hardly be made to do on demand.
  class Closing final : public ReadCloser {
   public:
    explicit Closing(std::string c) : c_(std::move(c)) {}
    errors::Result<std::string> ReadAll() override { return c_; }
    errors::Error Close() override { return errors::New("close: boom"); }

   private:
    std::string c_;
  };
  std::string content = Valid("m.yml");
  EnumerationFilesReader reader =
      [&](const std::string& path) -> errors::Result<std::unique_ptr<ReadCloser>> {
    // The reader receives the base directory and the file name already joined; nothing on disk is
    // touched.
    EXPECT_EQ(path, "/enum/m.yml");
    return std::unique_ptr<ReadCloser>(new Closing(content));
  };
  auto list = RetrieveByType(reader, "/enum", {{"m.yml", "measurements", {}}}, kMeasurements);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(cap->Count(logging::Level::kError, "failed to close enumeration file"), 1);
}

}  // namespace
}  // namespace dpx::dpx_amqp::enumeration_files

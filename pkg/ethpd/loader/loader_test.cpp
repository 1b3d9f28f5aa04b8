/*
 * Runs Load end to end over in-memory trees and one temporary directory on disk, and compares the
 * resulting tables, the sharing of variable objects and the exact error texts with fixed
 * expectations. Several tests build on the same two texts, kFrames and kDescriptions, so an edit
 * to either shifts expectations in more than one place. LoadFiles turns a map of paths and texts
 * into a tree and loads one directory of it; VariableOf then finds a variable by name, because a
 * frame keeps its variables in a list. ParseDuration is tested on its own at the end.
 */
#include "pkg/ethpd/loader/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace dpx::ethpd::loader {
namespace {

using model::VariableType;
using namespace std::chrono_literals;

// Two copies of one frame, as the definition files have them.
constexpr std::string_view kFrames = R"(frames:
    - name: ETH_A2_DCU_STS_M
      address: "239.34.0.62:12062"
      source: HMI_CAB2
      period: 128ms
      size: 128
      variables:
        - name: DCU_LIFE
          offset: 0
          type: UNSIGNED8
        - name: DCU_STS
          offset: 8
          type: bitset8
          items:
            - name: DCU_STS_Open
              index: 3
            - name: DCU_STS_Closed
        - name: DCU_STATE
          offset: 20
          type: ENUM4
    - name: ETH_A1_DCU_STS_M
      address: "239.34.0.2:12002"
      source: HMI_CAB1
      period: 1.024s
      size: 128
      unknown_key: {nested: [1, 2]}
      variables:
        - name: DCU_STATE
          offset: 20
          type: ENUM4
        - name: DCU_LIFE
          offset: 0
          type: UNSIGNED8
        - name: DCU_STS
          offset: 8
          type: BITSET8
          items:
            - name: DCU_STS_Open
              index: 3
            - name: DCU_STS_Closed
)";

// DCU_STATE is listed with indices 5, 0 and 1, so a result in the order 0, 1, 5 cannot come from
// file order. DCU_STS_Open has no index here but index 3 in the frames, which exercises the
// fallback to index 0. Offset 99 contradicts the frame's 0 for DCU_LIFE, and the metadata covers
// text, integer and decimal values.
constexpr std::string_view kDescriptions = R"(items:
    - name: DCU_STS_Open
      description: Door open.
      metadata:
        group: Door System
    - name: DCU_STATE
      index: 5
      description: isolated
    - name: DCU_STATE
      index: 0
      description: unknown
    - name: DCU_STATE
      index: 1
      description: closed
      metadata:
        code: 7
variables:
    - name: DCU_LIFE
      description: Life word.
      offset: 99
      metadata:
        group: Door System
        location: A1
        unit: ""
        min_value: 0
        max_value: 2.5e2
)";

// The map is moved on, but its string_view contents still point at the caller's texts, so those
// must outlive the call; the string literals used here do.
errors::Result<model::Definitions> LoadFiles(std::map<std::string, std::string_view> files,
                                             std::string_view dir = "defs") {
  // The tree ends with this function while the result lives on, so the tests read the definitions
  // after their source is gone.
  auto tree = NewMemoryTree(std::move(files));
  return Load(*tree, dir);
}

// Returns a reference to the shared object itself, so callers can compare addresses as well as
// values. It stays valid as long as some frame still holds the variable. An absent name throws,
// which fails the test at once.
const model::Variable& VariableOf(const model::Frame& frame, std::string_view name) {
  for (const auto& v : frame.variables) {
    if (v->name == name) return *v;
  }
  throw std::runtime_error("no variable " + std::string(name));
}

TEST(LoadTest, ReadsFramesAndAnnotatesThem) {
  auto defs =
      LoadFiles({{"defs/4.87_frames.yml", kFrames}, {"defs/4.87_descriptions.yml", kDescriptions}});
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  // Two files give one baseline: both names start with 4.87, and the descriptions add no entry of
  // their own.
  ASSERT_EQ(defs->size(), 1u);
  const model::Frames& frames = defs->at("4.87");
  ASSERT_EQ(frames.size(), 2u);

  const model::Frame& a1 = frames.at("ETH_A1_DCU_STS_M");
  EXPECT_EQ(a1.address, "239.34.0.2:12002");
  EXPECT_EQ(a1.source, "HMI_CAB1");
  EXPECT_EQ(a1.period, 1024ms);
  EXPECT_EQ(a1.size, 128u);
  EXPECT_EQ(frames.at("ETH_A2_DCU_STS_M").period, 128ms);

  // Both frames refer to one object per variable, whatever their order.
  const model::Frame& a2 = frames.at("ETH_A2_DCU_STS_M");
  // The two frames list their variables in different orders, so each one is searched for in the
  // other list. Pointers are compared because two equal but separate copies would pass a
  // comparison by value. DCU_STS is written bitset8 in one frame and BITSET8 in the other, and
  // must still end up as one object.
  for (const auto& v : a1.variables) {
    bool shared = false;
    for (const auto& w : a2.variables) shared = shared || v.get() == w.get();
    EXPECT_TRUE(shared) << v->name;
  }

  const auto& life = VariableOf(a1, "DCU_LIFE");
  EXPECT_EQ(life.description, "Life word.");
  EXPECT_EQ(life.offset, 0u);  // the description's other keys are not used
  EXPECT_EQ(life.metadata.at("group"), model::MetadataValue(std::string("Door System")));
  EXPECT_EQ(life.metadata.at("unit"), model::MetadataValue(std::string("")));
  EXPECT_EQ(life.metadata.at("min_value"), model::MetadataValue(std::int64_t{0}));
  // Equality of MetadataValue also compares which alternative is held, so 2.5e2 has to arrive as
  // the double 250.0; an integer 250 would not match.
  EXPECT_EQ(life.metadata.at("max_value"), model::MetadataValue(250.0));

  // A bit item with index 3 takes the description written without index.
  const auto& sts = VariableOf(a1, "DCU_STS");
  EXPECT_EQ(sts.type, VariableType::kBitset8);
  ASSERT_EQ(sts.items.size(), 2u);
  EXPECT_EQ(sts.items[0].index, 3);
  EXPECT_EQ(sts.items[0].description, "Door open.");
  EXPECT_EQ(sts.items[0].metadata.at("group"), model::MetadataValue(std::string("Door System")));
  EXPECT_EQ(sts.items[1].index, 0);  // absent index reads as 0
  EXPECT_EQ(sts.items[1].description, "");

  // ENUM4 values 0, 1 and 5 described: three items in value order.
  const auto& state = VariableOf(a1, "DCU_STATE");
  ASSERT_EQ(state.items.size(), 3u);
  EXPECT_EQ(state.items[0].index, 0);
  EXPECT_EQ(state.items[0].description, "unknown");
  EXPECT_EQ(state.items[1].index, 1);
  EXPECT_EQ(state.items[1].description, "closed");
  EXPECT_EQ(state.items[1].metadata.at("code"), model::MetadataValue(std::int64_t{7}));
  EXPECT_EQ(state.items[2].index, 5);
  EXPECT_EQ(state.items[2].description, "isolated");
}

TEST(LoadTest, FailuresEndTheLoad) {
  // ETH_A1_X sorts before ETH_A2_X, so the variable at offset 16 becomes the reference and the one
  // at offset 24 is found to differ from it.
  constexpr std::string_view kNotEqual = R"(frames:
    - name: ETH_A1_X
      variables:
        - {name: SHARED_SPEED, offset: 16, type: UNSIGNED16}
    - name: ETH_A2_X
      variables:
        - {name: SHARED_SPEED, offset: 24, type: UNSIGNED16}
)";
  // One failing load: the whole tree, the directory passed to Load and the full message expected.
  // A default-constructed `is` means that the message alone is checked.
  struct Case {
    std::string name;
    std::map<std::string, std::string_view> files;
    std::string dir;
    std::string message;
    errors::Error is;
  };
  const std::vector<Case> cases{
      {"only a frames file",
       {{"defs/5.1_frames.yml", kFrames}},
       "defs",
       "no variable descriptions found",
       ErrNoVariableDescriptions},
      {"only a descriptions file",
       {{"defs/5.1_descriptions.yml", kDescriptions}},
       "defs",
       "no frame definitions found",
       ErrNoFrameDefinitions},
      {"neither: frames are reported first",
       {{"defs/README.md", "text"}},
       "defs",
       "no frame definitions found",
       ErrNoFrameDefinitions},
      {"variable defined differently in two frames",
       {{"defs/4.87_frames.yml", kNotEqual}, {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "variable SHARED_SPEED is not equal",
       {}},
      {"missing directory",
       {{"defs/4.87_frames.yml", kFrames}},
       "other",
       "open other: file does not exist",
       {}},
      {"entry that cannot be read, even when its name matches no pattern",
       {{"defs/4.87_frames.yml", kFrames},
        {"defs/4.87_descriptions.yml", kDescriptions},
        {"defs/sub/x", "x"}},
       "defs",
       "read defs/sub: is a directory",
       {}},
      {"malformed YAML",
       {{"defs/4.87_frames.yml", "frames:\n  - name: x\n\t size: 8\n"},
        {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: line 3: found a tab character that violates indentation",
       {}},
      {"malformed YAML in the second file of a version",
       {{"defs/4.87_frames.yml", kFrames}, {"defs/4.87_descriptions.yml", "items: [\n"}},
       "defs",
       "yaml: line 2: did not find expected node content",
       {}},
      {"offset of the wrong kind",
       {{"defs/4.87_frames.yml", "frames:\n  - variables:\n      - offset: twelve\n"},
        {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `twelve` into uint32",
       {}},
      {"negative size",
       {{"defs/4.87_frames.yml", "frames:\n  - size: -8\n"},
        {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `-8` into uint32",
       {}},
      {"period that is no duration",
       {{"defs/4.87_frames.yml", "frames:\n  - period: soon\n"},
        {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into duration",
       {}},
      {"frames that are no list",
       {{"defs/4.87_frames.yml", "frames: 12\n"}, {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `12` into []model.Frame",
       {}},
      {"aliases",
       {{"defs/4.87_frames.yml", "a: &x [1]\nframes: *x\n"},
        {"defs/4.87_descriptions.yml", kDescriptions}},
       "defs",
       "yaml: line 2: aliases are not supported",
       {}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report, as the loop runs the same checks for each one.
    SCOPED_TRACE(c.name);
    auto defs = LoadFiles(c.files, c.dir);
    // ASSERT leaves the test body, so a load that succeeds unexpectedly also skips the cases after
    // it. It has to come first because error() is read next.
    ASSERT_FALSE(defs.ok());
    EXPECT_EQ(defs.error().Message(), c.message);
    if (c.is) {
      EXPECT_TRUE(errors::Is(defs.error(), c.is));
    }
  }
}

TEST(LoadTest, RootDirectoryOfATree) {
  auto tree =
      NewMemoryTree({{"4.87_frames.yml", kFrames}, {"4.87_descriptions.yml", kDescriptions}});
  // Paths without a directory part lie in the root of the tree, which is addressed as ".".
  auto defs = Load(*tree, ".");
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  EXPECT_EQ(defs->at("4.87").size(), 2u);
}

// Frames exist for 5.1 and descriptions for 4.87 alone, so both kinds of file are present in the
// directory although no version has both. That is enough for the load to succeed. The unclosed
// bracket in notes.txt would be a YAML error if that file were parsed.
TEST(LoadTest, FramesWithoutTheirDescriptionsLoadUnannotated) {
  auto defs = LoadFiles({{"defs/5.1_frames.yml", kFrames},
                         {"defs/4.87_descriptions.yml", kDescriptions},
                         {"defs/notes.txt", "ignored: ["}});
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  // Version 4.87 has descriptions but no frames, so it gets no entry.
  ASSERT_EQ(defs->size(), 1u);
  const model::Frames& frames = defs->at("5.1");
  const auto& a1 = frames.at("ETH_A1_DCU_STS_M");
  const auto& a2 = frames.at("ETH_A2_DCU_STS_M");
  // Sharing between the frames does not depend on descriptions being there.
  EXPECT_EQ(&VariableOf(a1, "DCU_LIFE"), &VariableOf(a2, "DCU_LIFE"));
  EXPECT_EQ(VariableOf(a1, "DCU_LIFE").description, "");
  EXPECT_TRUE(VariableOf(a1, "DCU_STATE").items.empty());
}

// An empty frames file still yields its version, with an empty table. Version 2.0 covers an
// unknown key inside a frame, and lists that are null, once as a bare key and once as a tilde.
TEST(LoadTest, EmptyAndUnknownContentIsNoError) {
  auto defs = LoadFiles({{"defs/1.0_frames.yml", ""},
                         {"defs/1.0_descriptions.yml", "other: 1\n"},
                         {"defs/2.0_frames.yml", "frames:\n    - name: ETH_X\n      type: 3\n"},
                         {"defs/2.0_descriptions.yml", "items:\nvariables: ~\n"}});
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  EXPECT_TRUE(defs->at("1.0").empty());
  ASSERT_TRUE(defs->at("2.0").contains("ETH_X"));
  EXPECT_TRUE(defs->at("2.0").at("ETH_X").variables.empty());
}

// Equal contents must give equal values at different addresses: an object shared by two versions
// would tie the annotation of one baseline to the other.
TEST(LoadTest, SameContentsUnderTwoVersionsGiveSeparateObjects) {
  auto defs = LoadFiles({{"defs/4.92_frames.yml", kFrames},
                         {"defs/4.92_descriptions.yml", kDescriptions},
                         {"defs/4.93_frames.yml", kFrames},
                         {"defs/4.93_descriptions.yml", kDescriptions}});
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  const auto& a = VariableOf(defs->at("4.92").at("ETH_A1_DCU_STS_M"), "DCU_STATE");
  const auto& b = VariableOf(defs->at("4.93").at("ETH_A1_DCU_STS_M"), "DCU_STATE");
  EXPECT_EQ(a, b);
  EXPECT_NE(&a, &b);
  // The three described values 0, 1 and 5 show that the second version was annotated too.
  EXPECT_EQ(b.items.size(), 3u);
}

TEST(LoadTest, ReadsADirectoryOfTheFileSystem) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("ethpd_loader_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "resources");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Load reads it.
  std::ofstream(dir / "resources" / "4.87_frames.yml") << kFrames;
  std::ofstream(dir / "resources" / "4.87_descriptions.yml") << kDescriptions;
  auto tree = NewDirectoryTree(dir.string());
  auto defs = Load(*tree, "resources");
  auto missing = Load(*tree, "absent");
  // Removal comes after both loads but before the first ASSERT, because a failing ASSERT returns
  // early and would leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  EXPECT_EQ(VariableOf(defs->at("4.87").at("ETH_A2_DCU_STS_M"), "DCU_LIFE").description,
            "Life word.");
  ASSERT_FALSE(missing.ok());
  // A directory tree reports the operating system's text, where the in-memory tree says "file does
  // not exist". The path in the message is the one given to Load, without the temporary directory.
  EXPECT_EQ(missing.error().Message(), "open absent: No such file or directory");
}

TEST(ParseDurationTest, Texts) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    bool ok;
  };
  // Parts add up, so 1m30s is 60 + 30 = 90 seconds, and a leading minus applies to the value. A
  // number needs a unit, with "0" as the exception: "12" fails, as do the unknown unit in "1.5x"
  // and "ms" without a number.
  for (const Case& c : std::vector<Case>{{"64ms", 64ms, true},
                                         {"1.024s", 1024ms, true},
                                         {"4.096s", 4096ms, true},
                                         {"1m30s", 90s, true},
                                         {"250us", 250us, true},
                                         {"-2h", -2h, true},
                                         {"0", 0ns, true},
                                         {"", 0ns, false},
                                         {"12", 0ns, false},
                                         {"1.5x", 0ns, false},
                                         {"ms", 0ns, false}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.ok(), c.ok);
    // The wanted value of a failing case is a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(*d, c.want);
    }
  }
}

}  // namespace
}  // namespace dpx::ethpd::loader

/*
 * Checks the built-in definitions against the facts the program counts on: which baselines and
 * frames exist, how variables are laid out and shared, and the exact content of a few frames. The
 * suite loads the definitions once into defs_, and the tests just read them from there. Some tests
 * go round the fixture and compare the embedded files with those on disk.
 */
#include "pkg/ethpd/definitions/definitions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "pkg/ethpd/loader/loader.h"

namespace dpx::ethpd::definitions {
namespace {

using model::VariableType;
using namespace std::chrono_literals;

// Loading parses large files, so the result is shared by the suite instead of being loaded again
// for each test. Tests must not change it, or later ones would see the change.
class BuiltInDefinitionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    defs_ = new model::Definitions(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete defs_;
    defs_ = nullptr;
  }
  // A missing baseline or frame makes at throw, which fails the test that asked for it.
  static const model::Frames& Baseline(const std::string& v) { return defs_->at(v); }
  static const model::Frame& Frame(const std::string& v, const std::string& name) {
    return Baseline(v).at(name);
  }
  // Returns the first match, or null if the frame has no such variable, so callers check before
  // they read. The pointer is owned by defs_ and must not be kept past the suite.
  static const model::Variable* FindVariable(const model::Frame& f, std::string_view name) {
    for (const auto& v : f.variables) {
      if (v->name == name) return v.get();
    }
    return nullptr;
  }
  static model::Definitions* defs_;
};
model::Definitions* BuiltInDefinitionsTest::defs_ = nullptr;

TEST_F(BuiltInDefinitionsTest, TreeHoldsTheEightFiles) {
  auto names = Resources().ReadDir("resources");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  // The expected list is sorted by name, which is the order ReadDir has to give.
  EXPECT_EQ(*names, (std::vector<std::string>{"4.87_descriptions.yml", "4.87_frames.yml",
                                              "4.92_descriptions.yml", "4.92_frames.yml",
                                              "4.93_descriptions.yml", "4.93_frames.yml",
                                              "5.1_descriptions.yml", "5.1_frames.yml"}));
  auto file = Resources().ReadFile("resources/4.87_frames.yml");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->data.starts_with("frames:\n"));
  // The lower limit on the size catches a file that was embedded cut short, which the check of its
  // first line would miss.
  EXPECT_GT(file->data.size(), 500'000u);
}

// Fails when a file under resources/ was changed, added or removed but the program still holds the
// old set. ETHPD_SOURCE_DIR must name the directory that contains resources/.
TEST_F(BuiltInDefinitionsTest, EmbedsTheFilesOfTheSourceTree) {
  auto disk = loader::NewDirectoryTree(ETHPD_SOURCE_DIR);
  auto names = disk->ReadDir("resources");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, *Resources().ReadDir("resources"));
  for (const auto& name : *names) {
    auto on_disk = disk->ReadFile("resources/" + name);
    auto built_in = Resources().ReadFile("resources/" + name);
    ASSERT_TRUE(on_disk.ok() && built_in.ok()) << name;
    // A plain comparison in EXPECT_TRUE keeps a mismatch from printing two whole files; the name
    // is enough.
    EXPECT_TRUE(on_disk->data == built_in->data) << name;
  }
  // The same Load reads either tree.
  auto from_disk = loader::Load(*disk, "resources");
  ASSERT_TRUE(from_disk.ok()) << from_disk.error().Message();
  ASSERT_EQ(from_disk->size(), defs_->size());
  const auto& a = from_disk->at("5.1").at("ETH_A1_BCU_A1_INFO_M");
  const auto& b = defs_->at("5.1").at("ETH_A1_BCU_A1_INFO_M");
  ASSERT_EQ(a.variables.size(), b.variables.size());
  for (std::size_t i = 0; i < a.variables.size(); ++i) {
    // Two separate loads give separate objects, so the variables are compared by value and not by
    // pointer.
    EXPECT_EQ(*a.variables[i], *b.variables[i]);
  }
}

TEST_F(BuiltInDefinitionsTest, YieldsTheFourBaselines) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : *defs_) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"4.87", "4.92", "4.93", "5.1"}));
}

// The totals are given as ranges, so small edits to the files pass, while the number of frames is
// exact.
TEST_F(BuiltInDefinitionsTest, FrameAndVariableCountsPerBaseline) {
  struct Case {
    std::string version;
    std::size_t frames;
  };
  for (const Case& c :
       {Case{"4.87", 112}, Case{"4.92", 114}, Case{"4.93", 114}, Case{"5.1", 116}}) {
    SCOPED_TRACE(c.version);
    const auto& frames = Baseline(c.version);
    EXPECT_EQ(frames.size(), c.frames);
    std::size_t entries = 0;
    std::set<std::string> distinct;
    // Entries counts each use of a variable, distinct the names and objects the addresses. A name
    // held by two objects would make objects larger than distinct. Entries is nearly twice
    // distinct because the A1 and A2 copies of a frame share their variables.
    std::set<const model::Variable*> objects;
    for (const auto& [name, f] : frames) {
      entries += f.variables.size();
      for (const auto& v : f.variables) {
        distinct.insert(v->name);
        objects.insert(v.get());
      }
    }
    EXPECT_GT(entries, 4900u);
    EXPECT_LT(entries, 5300u);
    EXPECT_GT(distinct.size(), 2600u);
    EXPECT_LT(distinct.size(), 2900u);
    // Deduplication leaves one object per name.
    EXPECT_EQ(objects.size(), distinct.size());
  }
}

TEST_F(BuiltInDefinitionsTest, BaselinesDiffer) {
  EXPECT_FALSE(Baseline("4.87").contains("ETH_A1_PLC_WIFI_STS_M"));
  EXPECT_TRUE(Baseline("4.92").contains("ETH_A1_PLC_WIFI_STS_M"));
  EXPECT_FALSE(Baseline("4.92").contains("ETH_A1_BCU_A1_WSP_DIAG_M"));
  EXPECT_TRUE(Baseline("5.1").contains("ETH_A2_BCU_A1_WSP_DIAG_M"));
}

// Equal sizes and a contains check for each name together show that both baselines have the same
// set of frames. Variables are then compared position by position, so their order counts too.
TEST_F(BuiltInDefinitionsTest, Baseline493HasTheFramesOf492) {
  const auto& a = Baseline("4.92");
  const auto& b = Baseline("4.93");
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, fa] : a) {
    ASSERT_TRUE(b.contains(name)) << name;
    const auto& fb = b.at(name);
    EXPECT_EQ(fa.address, fb.address);
    EXPECT_EQ(fa.source, fb.source);
    EXPECT_EQ(fa.period, fb.period);
    EXPECT_EQ(fa.size, fb.size);
    ASSERT_EQ(fa.variables.size(), fb.variables.size()) << name;
    for (std::size_t i = 0; i < fa.variables.size(); ++i) {
      EXPECT_EQ(*fa.variables[i], *fb.variables[i]) << name << " " << fa.variables[i]->name;
      // The baselines do not share objects: each is its own.
      EXPECT_NE(fa.variables[i].get(), fb.variables[i].get());
    }
  }
}

TEST_F(BuiltInDefinitionsTest, EveryFrameFollowsTheLayoutRules) {
  const std::set<std::chrono::nanoseconds> periods{64ms, 128ms, 256ms, 512ms, 1024ms, 4096ms};
  const std::set<std::uint32_t> sizes{128, 256, 512, 1024};
  std::set<VariableType> used;
  for (const auto& [version, frames] : *defs_) {
    // Addresses are collected afresh for each baseline: one may come back in another baseline, but
    // not twice within the same one.
    std::set<std::string> addresses;
    int a1 = 0, a2 = 0, other = 0;
    for (const auto& [name, f] : frames) {
      SCOPED_TRACE(version + " " + name);
      EXPECT_TRUE(periods.contains(f.period));
      EXPECT_TRUE(sizes.contains(f.size));
      EXPECT_TRUE(addresses.insert(f.address).second) << "address used twice: " << f.address;
      // 239.34.0.N:12000+N
      ASSERT_TRUE(f.address.starts_with("239.34.0."));
      auto colon = f.address.find(':');
      int n = std::stoi(f.address.substr(9, colon - 9));
      EXPECT_EQ(std::stoi(f.address.substr(colon + 1)), 12000 + n);
      if (name.starts_with("ETH_A1_")) {
        ++a1;
        // The A2 copy has the same variables, as the same objects.
        const auto& copy = frames.at("ETH_A2_" + name.substr(7));
        ASSERT_EQ(copy.variables.size(), f.variables.size());
        for (std::size_t i = 0; i < f.variables.size(); ++i) {
          EXPECT_EQ(copy.variables[i].get(), f.variables[i].get());
        }
      } else if (name.starts_with("ETH_A2_")) {
        ++a2;
      } else {
        EXPECT_TRUE(name.starts_with("ETH_"));
        ++other;
      }
      std::uint32_t last = 0;
      for (const auto& v : f.variables) {
        used.insert(v->type);
        EXPECT_TRUE(v->IsAligned()) << v->name;
        // Offsets may repeat but must not go down, so variables can be read in the order of their
        // position.
        EXPECT_GE(v->offset, last) << v->name;
        last = v->offset;
        // Offset, length and frame size are all in bits. In a frame of 128, a 16-bit variable can
        // start at 112 at the latest.
        EXPECT_LE(v->offset + model::Length(v->type), f.size) << v->name;
        if (model::IsBitset(v->type)) {
          EXPECT_FALSE(v->items.empty()) << v->name;
          for (const auto& item : v->items) {
            // Indexes start at 0, so an 8-bit set may name bits 0 to 7. A larger index would read
            // a bit of the next variable.
            EXPECT_LT(item.index, model::Length(v->type)) << item.name;
          }
        }
      }
    }
    // Each A1 frame was shown to have an A2 copy, so equal counts rule out an A2 frame without its
    // A1. For 4.87 the 112 frames are 50 pairs and 12 others.
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(other, 12);
  }
  // Codes 1 to 18 must each occur in at least one baseline, so the built-in files exercise every
  // one of these types.
  for (int code = 1; code <= 18; ++code) {
    EXPECT_TRUE(used.contains(static_cast<VariableType>(code)))
        << model::ToString(static_cast<VariableType>(code));
  }
}

TEST_F(BuiltInDefinitionsTest, FramesOtherPartsRelyOn) {
  for (const auto& [version, frames] : *defs_) {
    SCOPED_TRACE(version);
    for (const char* name : {"ETH_A1_PLC_OBITP_STS_M", "ETH_A2_PLC_OBITP_STS_M",
                             "ETH_A1_ERTMS_INFO_M", "ETH_A2_ERTMS_INFO_M"}) {
      ASSERT_TRUE(frames.contains(name)) << name;
      EXPECT_EQ(frames.at(name).size, 1024u) << name;
    }
    const auto& sts = frames.at("ETH_A2_PLC_OBITP_STS_M");
    EXPECT_EQ(sts.address, "239.34.0.70:12070");
    EXPECT_EQ(sts.source, "HMI_CAB2");
    const auto* major = FindVariable(sts, "PLC_OBITP_BL_MAJOR");
    const auto* minor = FindVariable(sts, "PLC_OBITP_BL_MINOR");
    ASSERT_NE(major, nullptr);
    ASSERT_NE(minor, nullptr);
    // Offsets are in bits, so these are bytes 88 and 89 of the payload, the two that carry the
    // baseline version.
    EXPECT_EQ(major->offset, 88u * 8);
    EXPECT_EQ(minor->offset, 89u * 8);
    EXPECT_EQ(major->type, VariableType::kUnsigned8);
    EXPECT_EQ(minor->type, VariableType::kUnsigned8);

    int driver_bytes = 0;
    for (const auto& v : frames.at("ETH_A1_ERTMS_INFO_M").variables) {
      // The range is half open, bytes 48 to 63. Sixteen characters of 8 bits each fill it without
      // a gap.
      if (v->offset >= 48 * 8 && v->offset < 64 * 8) {
        EXPECT_EQ(v->type, VariableType::kCharacter8) << v->name;
        ++driver_bytes;
      }
    }
    EXPECT_EQ(driver_bytes, 16);

    const auto& aps = frames.at("ETH_A2_PLC_APS_STS_M");
    EXPECT_EQ(aps.size, 128u);
    const model::Variable* mode = nullptr;
    for (const auto& v : aps.variables) {
      // The variable is found by its position, bit 96 or byte 12, and not by name. Its bit names
      // are checked below by their endings, so the part in front of them is left open.
      if (v->offset == 96) mode = v.get();
    }
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->type, VariableType::kBitset16);
    const std::vector<std::string> modes{"OPERATED", "STANDBY",      "READY",   "DOZE",
                                         "CLEAN",    "ON_TRANSPORT", "WASHING", "COUPLING",
                                         "TOWING",   "SHUTDOWN",     "WORKSHOP"};
    ASSERT_EQ(mode->items.size(), modes.size());
    for (std::size_t i = 0; i < modes.size(); ++i) {
      // Each mode's place in the list is its bit index: OPERATED is bit 0, COUPLING bit 7 and
      // WORKSHOP bit 10. Reordering the list would give a mode the wrong bit.
      EXPECT_EQ(mode->items[i].index, static_cast<int>(i));
      EXPECT_TRUE(mode->items[i].name.ends_with("_" + modes[i])) << mode->items[i].name;
    }
  }
}

TEST_F(BuiltInDefinitionsTest, BrakeFrameAndDescriptionsOf487) {
  const auto& f = Frame("4.87", "ETH_A1_BCU_A1_INFO_M");
  EXPECT_EQ(f.address, "239.34.0.16:12016");
  EXPECT_EQ(f.source, "HMI_CAB1");
  EXPECT_EQ(f.period, 256ms);
  EXPECT_EQ(f.size, 1024u);
  ASSERT_GE(f.variables.size(), 2u);
  EXPECT_EQ(f.variables[0]->name, "BCU_A1_LIFEWORD");
  EXPECT_EQ(f.variables[0]->offset, 0u);
  EXPECT_EQ(f.variables[0]->type, VariableType::kUnsigned8);
  const auto& sts = *f.variables[1];
  EXPECT_EQ(sts.name, "BCU_A1_STS");
  EXPECT_EQ(sts.offset, 8u);
  EXPECT_EQ(sts.type, VariableType::kBitset8);
  std::vector<std::pair<std::string, int>> items;
  for (const auto& i : sts.items) {
    items.emplace_back(i.name, i.index);
    EXPECT_FALSE(i.description.empty()) << i.name;
  }
  // Bits 2, 4 and 6 have no item: a bitset lists just its named bits, so an item's place in the
  // list is not its bit index. ERTMS_SB is third but has index 3.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, int>>{{"BCU_A1_STS_EDCutOrder", 0},
                                                             {"BCU_A1_STS_LowAdhDem", 1},
                                                             {"BCU_A1_STS_ERTMS_SB", 3},
                                                             {"BCU_A1_STS_IsMaster", 5},
                                                             {"BCU_A1_STS_AB_CabNotEnabled", 7}}));

  const auto* power = FindVariable(Frame("4.87", "ETH_A1_APS_A1_STS_M"), "APS_A1_AC_OUT_P");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->description, "AC output, power.");
  EXPECT_EQ(power->metadata.at("group"), model::MetadataValue(std::string("Low Voltage System")));
  EXPECT_EQ(power->metadata.at("location"), model::MetadataValue(std::string("A1")));
  EXPECT_EQ(power->metadata.at("unit"), model::MetadataValue(std::string("kW")));
  // The limits are checked for presence alone, so their values can change without breaking the
  // test.
  EXPECT_TRUE(power->metadata.contains("min_value"));
  EXPECT_TRUE(power->metadata.contains("max_value"));

  const auto* encoder =
      FindVariable(Frame("4.87", "ETH_A2_ERTMS_AUTO_DIAG_M"), "ERTMS_AUTO_Encoder_1_Diag");
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->type, VariableType::kEnum4);
  ASSERT_GE(encoder->items.size(), 2u);
  // For this enum the item's index goes with the coded value, so 1 reads as "1 attempt".
  EXPECT_EQ(encoder->items[1].index, 1);
  EXPECT_EQ(encoder->items[1].description, "1 attempt");
}

}  // namespace
}  // namespace dpx::ethpd::definitions

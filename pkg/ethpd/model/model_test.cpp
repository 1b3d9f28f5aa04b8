/*
 * Tests of the variable and frame model, from type names and alignment to prefixes, sharing of
 * variables between frames, annotation and YAML output. Most tests build small frames with the two
 * helpers below, run one model function, then compare values or raw pointers. Pointer comparisons
 * are what prove sharing, since equal copies would pass a check by value. No test relies on the
 * result of another.
 */
#include "pkg/ethpd/model/model.h"

#include <gtest/gtest.h>

namespace dpx::ethpd::model {
namespace {

// Makes a fresh object on each call, so two calls with the same arguments give equal variables at
// different addresses. Offsets count in bits: a BITSET8 at 8 ends where a variable at 16 begins.
VariablePtr Var(std::string name, std::uint32_t offset,
                VariableType type = VariableType::kUnsigned8, ItemSlice items = {}) {
  auto v = std::make_shared<Variable>();
  v->name = std::move(name);
  v->offset = offset;
  v->type = type;
  v->items = std::move(items);
  return v;
}

Frame MakeFrame(std::string name, VariableSlice vars) {
  Frame f;
  f.name = std::move(name);
  f.variables = std::move(vars);
  return f;
}

// Runs text through ParseVariableType and back through ToString. Parsing ignores case, takes a
// bare boolean as BOOLEAN1 and yields kUnknown for names it does not know. The last row shows that
// blanks are not trimmed.
TEST(VariableTypeTest, TextForms) {
  struct Case {
    std::string text;
    VariableType type;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {"boolean", VariableType::kBoolean1, "BOOLEAN1"},
           {"Boolean1", VariableType::kBoolean1, "BOOLEAN1"},
           {"BOOLEAN", VariableType::kBoolean1, "BOOLEAN1"},
           {"FLOAT", VariableType::kUnknown, "UNKNOWN"},
           {"", VariableType::kUnknown, "UNKNOWN"},
           {"unknown", VariableType::kUnknown, "UNKNOWN"},
           {"antivalent2", VariableType::kAntivalent2, "ANTIVALENT2"},
           {"BitSet16", VariableType::kBitset16, "BITSET16"},
           {"bitset32", VariableType::kBitset32, "BITSET32"},
           {"BITSET8", VariableType::kBitset8, "BITSET8"},
           {"character8", VariableType::kCharacter8, "CHARACTER8"},
           {"Enum4", VariableType::kEnum4, "ENUM4"},
           {"integer16", VariableType::kInteger16, "INTEGER16"},
           {"INTEGER32", VariableType::kInteger32, "INTEGER32"},
           {"integer8", VariableType::kInteger8, "INTEGER8"},
           {"real32", VariableType::kReal32, "REAL32"},
           {"TimeDate48", VariableType::kTimeDate48, "TIMEDATE48"},
           {"unsigned16", VariableType::kUnsigned16, "UNSIGNED16"},
           {"unsigned32", VariableType::kUnsigned32, "UNSIGNED32"},
           {"unsigned8", VariableType::kUnsigned8, "UNSIGNED8"},
           {"antivalent8", VariableType::kAntivalent8, "ANTIVALENT8"},
           {"boolean8", VariableType::kBoolean8, "BOOLEAN8"},
           {"enum8", VariableType::kEnum8, "ENUM8"},
           {"UNSIGNED8 ", VariableType::kUnknown, "UNKNOWN"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseVariableType(c.text), c.type);
    EXPECT_EQ(ToString(ParseVariableType(c.text)), c.written);
  }
  // The codes are fixed.
  EXPECT_EQ(static_cast<int>(VariableType::kUnsigned8), 15);
  EXPECT_EQ(static_cast<int>(VariableType::kEnum8), 18);
  // 19 is the first value past kEnum8 and 200 lies far beyond; ToString must give a text for both
  // rather than rely on a valid enumerator.
  EXPECT_EQ(ToString(static_cast<VariableType>(19)), "UNKNOWN");
  EXPECT_EQ(ToString(static_cast<VariableType>(200)), "UNKNOWN");
}

// Covers the edges of the groups: TIMEDATE48 is numeric while ENUM4 is not. Length is in bits and
// is zero for kUnknown, so code that divides by a length has to deal with that type first.
TEST(VariableTypeTest, Queries) {
  EXPECT_TRUE(IsBitset(VariableType::kBitset16));
  EXPECT_FALSE(IsBitset(VariableType::kBoolean8));
  EXPECT_TRUE(IsInteger(VariableType::kInteger8));
  EXPECT_FALSE(IsInteger(VariableType::kReal32));
  EXPECT_TRUE(IsNumeric(VariableType::kReal32));
  EXPECT_TRUE(IsNumeric(VariableType::kTimeDate48));
  EXPECT_FALSE(IsNumeric(VariableType::kEnum4));
  EXPECT_EQ(Length(VariableType::kTimeDate48), 48);
  EXPECT_EQ(Length(VariableType::kAntivalent2), 2);
  EXPECT_EQ(Length(VariableType::kUnknown), 0);
}

// In these cases a variable is aligned when its offset is a multiple of its length. UNSIGNED16
// fails at 20, since 20 mod 16 is 4, and BOOLEAN1 fits at an odd offset such as 13.
TEST(VariableTest, IsAligned) {
  struct Case {
    VariableType type;
    std::uint32_t offset;
    bool aligned;
  };
  for (const Case& c : std::vector<Case>{{VariableType::kBoolean1, 13, true},
                                         {VariableType::kAntivalent2, 14, true},
                                         {VariableType::kAntivalent2, 13, false},
                                         {VariableType::kEnum4, 12, true},
                                         {VariableType::kEnum4, 10, false},
                                         {VariableType::kUnsigned8, 16, true},
                                         {VariableType::kUnsigned16, 20, false},
                                         {VariableType::kBitset8, 9, false}}) {
    Variable v;
    v.type = c.type;
    v.offset = c.offset;
    EXPECT_EQ(v.IsAligned(), c.aligned) << ToString(c.type) << " at " << c.offset;
  }
}

// Names under a keep prefix lose only ETH_ and report location 0, so ETH_A1_CCTV_DCO_X becomes
// A1_CCTV_DCO_X, whereas ETH_A1_X becomes X at location 1.
TEST(PrefixesTest, StripParseLocationAndHasPrefix) {
  const Prefixes& keep = KeepFrameLocationPrefixes();
  struct Case {
    std::string name;
    int location;
    std::string stripped;
  };
  for (const Case& c : std::vector<Case>{
           {"ETH_A1_X", 1, "X"},
           {"ETH_A2_X", 2, "X"},
           {"ETH_A1_CCTV_DCO_X", 0, "A1_CCTV_DCO_X"},
           {"ETH_A2_PLC_CCTV_DCO_STS_M", 0, "A2_PLC_CCTV_DCO_STS_M"},
           {"ETH_X", 0, "X"},
           {"eth_a1_x", 1, "eth_a1_x"},
           {"eth_a1_cctv_dco_x", 0, "eth_a1_cctv_dco_x"},
           {"Eth_A2_X", 2, "Eth_A2_X"},
           {"ETH_A3_X", 0, "A3_X"},
           {"BCU_A1_SPEED", 0, "BCU_A1_SPEED"},
           {"ETH_", 0, ""},
           {"", 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    // ParseLocation ignores case, also when it matches the keep list: eth_a1_x gives 1 and
    // eth_a1_cctv_dco_x gives 0. Strip is case-sensitive and leaves both names whole.
    EXPECT_EQ(ParseLocation(c.name, keep), c.location);
    EXPECT_EQ(keep.Strip(c.name), c.stripped);
  }
  // Without a keep list the car part is dropped.
  EXPECT_EQ(Prefixes{}.Strip("ETH_A1_CCTV_DCO_X"), "CCTV_DCO_X");
  // HasPrefix heeds case, unlike the match inside ParseLocation, and a name that stops at
  // ETH_A1_CCTV is too short to match.
  EXPECT_TRUE(keep.HasPrefix("ETH_A1_CCTV_DCO_CAM"));
  EXPECT_FALSE(keep.HasPrefix("eth_a1_cctv_dco_cam"));
  EXPECT_FALSE(keep.HasPrefix("ETH_A1_CCTV"));
  EXPECT_FALSE(Prefixes{}.HasPrefix("ETH_A1_X"));
}

TEST(DeduplicateTest, SharesOneInstancePerName) {
  Frames frames;
  // Inserted first although its name sorts second, so picking instances by order of insertion
  // would fail the check against the input's ETH_A1_F below.
  frames["ETH_A2_F"] = MakeFrame("ETH_A2_F", {Var("B", 8), Var("A", 0)});
  frames["ETH_A1_F"] = MakeFrame("ETH_A1_F", {Var("A", 0), Var("B", 8)});
  frames["ETH_G"] = MakeFrame("ETH_G", {Var("C", 0)});
  auto out = Deduplicate(frames);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const auto& a1 = out->at("ETH_A1_F").variables;
  const auto& a2 = out->at("ETH_A2_F").variables;
  // Each frame keeps its own order; the instances are those of the first
  // frame by name.
  EXPECT_EQ(a2[0]->name, "B");
  // B is at index 0 in ETH_A2_F and at index 1 in ETH_A1_F, hence the crossed indexes; sharing by
  // position instead of by name would fail.
  EXPECT_EQ(a2[0].get(), a1[1].get());
  EXPECT_EQ(a2[1].get(), a1[0].get());
  // The instance kept is the input's own object, not a new copy.
  EXPECT_EQ(a1[0].get(), frames.at("ETH_A1_F").variables[0].get());
  // The input is not changed.
  EXPECT_NE(frames.at("ETH_A2_F").variables[0].get(), a1[1].get());
}

// DropDescriptions alters the frames in place but replaces the variables that carry text, so other
// holders of the old pointers are not affected. Text and metadata go from the variable and from
// its items; name, offset, type and item index stay.
TEST(DropDescriptionsTest, KeepsWhatDecodingNeedsAndTheSharing) {
  Item bit{"DOOR_OPEN", "Door open (bit 3).", {{"group", std::string("Door System")}}, 3};
  auto bitset = std::make_shared<Variable>(*Var("DOORS", 8, VariableType::kBitset8, {bit}));
  bitset->description = "Door states.";
  bitset->metadata = {{"location", std::string("A1")}, {"max_value", std::int64_t{255}}};
  auto plain = Var("SPEED", 16, VariableType::kUnsigned16);
  Frames frames;
  frames["ETH_A1_F"] = MakeFrame("ETH_A1_F", {bitset, plain});
  // The same pointer as in ETH_A1_F: making one stripped copy per frame would break the identity
  // check below.
  frames["ETH_A2_F"] = MakeFrame("ETH_A2_F", {bitset});

  DropDescriptions(frames);

  const auto& a1 = frames.at("ETH_A1_F").variables;
  const auto& a2 = frames.at("ETH_A2_F").variables;
  ASSERT_EQ(a1.size(), 2u);
  EXPECT_EQ(a1[0].get(), a2[0].get());  // still one instance for both frames
  EXPECT_EQ(a1[0]->name, "DOORS");
  EXPECT_EQ(a1[0]->offset, 8u);
  EXPECT_EQ(a1[0]->type, VariableType::kBitset8);
  EXPECT_TRUE(a1[0]->description.empty());
  EXPECT_TRUE(a1[0]->metadata.empty());
  ASSERT_EQ(a1[0]->items.size(), 1u);
  EXPECT_EQ(a1[0]->items[0], (Item{"DOOR_OPEN", "", {}, 3}));
  // SPEED had no text to lose, so it must come out equal in value; whether it is still the same
  // object is left open.
  EXPECT_EQ(*a1[1], *plain);
  // The instances given in are not changed: other holders keep the text.
  EXPECT_EQ(bitset->description, "Door states.");
}

// Each case changes one field of SPEED against base. A difference in description or metadata alone
// is enough to make Deduplicate fail instead of choosing one of the two.
TEST(DeduplicateTest, DifferentDefinitionsOfOneNameFail) {
  struct Case {
    std::string name;
    VariablePtr other;
  };
  auto base = Var("SPEED", 16, VariableType::kBitset8, {Item{"SPEED_OK", "", {}, 1}});
  auto with_description = std::make_shared<Variable>(*base);
  with_description->description = "speed";
  auto with_metadata = std::make_shared<Variable>(*base);
  with_metadata->metadata["unit"] = std::string("km/h");
  for (const Case& c : std::vector<Case>{
           {"offset", Var("SPEED", 24, VariableType::kBitset8, {Item{"SPEED_OK", "", {}, 1}})},
           {"type", Var("SPEED", 16, VariableType::kBitset16, {Item{"SPEED_OK", "", {}, 1}})},
           {"item index", Var("SPEED", 16, VariableType::kBitset8, {Item{"SPEED_OK", "", {}, 2}})},
           {"description", with_description},
           {"metadata", with_metadata},
       }) {
    SCOPED_TRACE(c.name);
    FrameSlice frames{MakeFrame("ETH_A1_F", {base}), MakeFrame("ETH_A2_F", {c.other})};
    auto out = Deduplicate(frames);
    ASSERT_FALSE(out.ok());
    // The message names the variable but not the differing field, so all five cases expect the
    // same text.
    EXPECT_EQ(out.error().Message(), "variable SPEED is not equal");
  }
  // The counterpart: equal values at two addresses are accepted and become one instance. Which of
  // the two objects is kept is not checked.
  FrameSlice equal{MakeFrame("ETH_A2_F", {base}),
                   MakeFrame("ETH_A1_F", {std::make_shared<Variable>(*base)})};
  auto out = Deduplicate(equal);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0].variables[0].get(), (*out)[1].variables[0].get());
}

// Annotate fills a variable from two tables, depending on its type: a bitset keeps its items and
// gains their text, an ENUM4 has its item list rebuilt, and an ENUM8 gets no items.
TEST(AnnotateTest, VariablesBitsetsAndEnumerations) {
  Variables variables =
      VariablesFromSlice({Variable{"V", "first", 0, {}, {}, {}},
                          Variable{"V", "later wins", 0, {}, {}, {{"unit", std::string("kW")}}}});
  // Items may share a name and are then told apart by index. For a bit, the entry with the bit's
  // own index wins and index 0 is the fallback: V_BIT3 at index 3 finds only the 0 entry, while
  // V_BIT5 finds both and takes the exact one, though the fallback comes later.
  Items items = ItemsFromSlice({Item{"V_BIT3", "bit three", {}, 0}, Item{"V_BIT5", "exact", {}, 5},
                                Item{"V_BIT5", "fallback", {}, 0}, Item{"E", "zero", {}, 0},
                                Item{"E", "five", {{"k", std::int64_t{1}}}, 5},
                                Item{"E", "one", {}, 1}, Item{"E", "too big", {}, 16}});
  // V_BIT6 has no entry in the table and therefore keeps its old text.
  Variable bits{
      "V",
      "",
      0,
      VariableType::kBitset8,
      {Item{"V_BIT3", "", {}, 3}, Item{"V_BIT5", "", {}, 5}, Item{"V_BIT6", "old", {}, 6}},
      {}};
  Annotate(bits, variables, items);
  EXPECT_EQ(bits.description, "later wins");
  EXPECT_EQ(std::get<std::string>(bits.metadata.at("unit")), "kW");
  EXPECT_EQ(bits.items[0].description, "bit three");
  EXPECT_EQ(bits.items[1].description, "exact");
  EXPECT_EQ(bits.items[2].description, "old");

  // The table has no E at index 9, so this item must vanish when the list is rebuilt.
  Variable e{"E", "", 4, VariableType::kEnum4, {Item{"stale", "", {}, 9}}, {}};
  Annotate(e, variables, items);
  // Four entries are named E, but 16 does not fit in four bits, which hold 0 to 15, so three
  // remain. They come out by index as 0, 1, 5, although the table was given 0, 5, 1.
  ASSERT_EQ(e.items.size(), 3u);
  EXPECT_EQ(e.items[0].index, 0);
  EXPECT_EQ(e.items[1].index, 1);
  EXPECT_EQ(e.items[1].description, "one");
  EXPECT_EQ(e.items[2].index, 5);
  EXPECT_EQ(std::get<std::int64_t>(e.items[2].metadata.at("k")), 1);

  // ENUM8 values are not turned into items.
  Variable e8{"E", "", 0, VariableType::kEnum8, {}, {}};
  Annotate(e8, variables, items);
  EXPECT_TRUE(e8.items.empty());
}

TEST(CollectionsTest, SortedAndTables) {
  VariableSlice vars{Var("C", 16), Var("A", 0), Var("B", 16)};
  // Sorts a copy by offset. C and B share offset 16, so C stays ahead as in the input; breaking
  // the tie by name would fail.
  auto sorted = vars.Sorted();
  EXPECT_EQ(sorted[0]->name, "A");
  EXPECT_EQ(sorted[1]->name, "C");  // stable
  EXPECT_EQ(sorted[2]->name, "B");
  EXPECT_EQ(vars[0]->name, "C");

  // Frames sort by the bytes of their names, upper case before lower: B is 66, a is 97 and b is
  // 98.
  FrameSlice frames{MakeFrame("b", {}), MakeFrame("B", {}), MakeFrame("a", {})};
  auto by_name = frames.Sorted();
  EXPECT_EQ(by_name[0].name, "B");
  EXPECT_EQ(by_name[1].name, "a");
  EXPECT_EQ(by_name[2].name, "b");

  Frame later = MakeFrame("a", {Var("X", 0)});
  frames.push_back(later);
  Frames table = FramesFromSlice(frames);
  // Four frames with three distinct names went in. The later frame a, with its one variable,
  // replaces the empty one.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("a").variables.size(), 1u);
  EXPECT_EQ(table.Values().size(), 3u);
}

TEST(CollectionsTest, VariableSliceYAML) {
  VariableSlice vars{Var("A", 0), Var("S", 8, VariableType::kBitset8, {Item{"S_OK", "", {}, 2}})};
  // Pins the exact text: an empty description, metadata or item list writes no key, as A shows.
  EXPECT_EQ(
      vars.ToYAML(),
      "- name: A\n  offset: 0\n  type: UNSIGNED8\n"
      "- name: S\n  offset: 8\n  type: BITSET8\n  items:\n    - name: S_OK\n      index: 2\n");
}

}  // namespace
}  // namespace dpx::ethpd::model

/*
 * Checks the parser from the outside: each test hands Parse a small document, or ParseFile a file
 * it has just written, and compares the resulting tree or the error text with what is expected.
 * Positions and messages are mostly compared exactly, so a change of wording or of the reported
 * place shows up here. Tests share no state; each builds its own options, and the two file tests
 * work in their own temporary directories, removed at their end. Several inputs are sized against
 * the default bounds of ParseOptions and must be worked out again if those change.
 */
#include "pkg/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace dpx::yaml {
namespace {

TEST(YamlParse, MappingKeepsKeyOrderAndPositions) {
  auto doc = Parse("zeta: 1\nalpha:\n  beta: two\nmid: [a, b]\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->IsMapping());
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].key.text, "zeta");
  EXPECT_EQ(doc->entries[1].key.text, "alpha");
  EXPECT_EQ(doc->entries[2].key.text, "mid");

  const Node* beta = doc->Find("alpha")->Find("beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->text, "two");
  EXPECT_EQ(beta->line, 3);
  // The position is that of the value, not of its key: in "  beta: two" the key starts at column 3
  // and the value at column 9.
  EXPECT_EQ(beta->column, 9);

  const Node* mid = doc->Find("mid");
  ASSERT_TRUE(mid->IsSequence());
  ASSERT_EQ(mid->items.size(), 2u);
  EXPECT_EQ(mid->items[1].text, "b");
  EXPECT_EQ(mid->items[1].line, 4);
  EXPECT_EQ(mid->items[1].column, 10);
  EXPECT_EQ(doc->Find("missing"), nullptr);
}

TEST(YamlParse, ScalarsKeepRawTextAndQuoting) {
  struct Case {
    const char* src;
    std::string text;
    bool quoted;
    bool null;
  };
  // A scalar is null only when it is plain, so ~ and null count while '' and 'null' do not. 00123
  // and 1h30m come back untouched because the tree does not interpret numbers. In the last case
  // the doubled backslash gives YAML the two characters \t, which double quotes turn into a real
  // tab.
  const Case cases[] = {
      {"v: 0", "0", false, false},         {"v: \"0\"", "0", true, false},
      {"v: '0'", "0", true, false},        {"v:", "", false, true},
      {"v: ''", "", true, false},          {"v: ~", "~", false, true},
      {"v: null", "null", false, true},    {"v: 'null'", "null", true, false},
      {"v: 1h30m", "1h30m", false, false}, {"v: |\n  a\n  b\n", "a\nb\n", true, false},
      {"v: 00123", "00123", false, false}, {"v: \"tab\\there\"", "tab\there", true, false},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.src);
    ASSERT_TRUE(doc.ok()) << c.src << ": " << doc.error().Message();
    const Node* v = doc->Find("v");
    ASSERT_NE(v, nullptr) << c.src;
    EXPECT_EQ(v->text, c.text) << c.src;
    EXPECT_EQ(v->quoted, c.quoted) << c.src;
    EXPECT_EQ(v->IsNull(), c.null) << c.src;
  }
}

TEST(YamlParse, EmptyStreamIsNull) {
  for (const char* src : {"", "# only a comment\n", "\n\n"}) {
    auto doc = Parse(src);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    EXPECT_TRUE(doc->IsNull()) << src;
  }
}

TEST(YamlParse, MalformedInputNamesFileLineAndColumn) {
  ParseOptions opt;
  opt.name = "conf.yml";
  struct Case {
    const char* src;
    const char* prefix;
  };
  // Faults are reported where they are noticed. An open list or quote is only noticed at the end
  // of the input, hence column 1 of the line after the last newline. Prefixes that stop after the
  // column leave the wording of the problem open; the two longer ones fix it.
  const Case cases[] = {
      {"a: 1\nb: [1, 2\n", "conf.yml:3:1: "},
      {"a: 1\n  b: 2\n", "conf.yml:2:4: "},
      {"a: \"open\n", "conf.yml:2:1: "},
      {"a: *nowhere\n", "conf.yml:1:4: unknown anchor \"nowhere\""},
      {"? [a, b]\n: c\n", "conf.yml:1:3: mapping key is not a scalar"},
      {"a: \xff\xfe\n", "conf.yml:1:4: "},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.src, opt);
    ASSERT_FALSE(doc.ok()) << c.src;
    // rfind with start 0 can only match at the very beginning, so this tests that the message
    // starts with the prefix.
    EXPECT_EQ(doc.error().Message().rfind(c.prefix, 0), 0u)
        << c.src << " gave: " << doc.error().Message();
  }
}

TEST(YamlParse, RepeatedKeysRejectedOnlyInStrictMode) {
  const char* src = "top:\n  a: 1\n  b: 2\n  a: 3\n";
  auto tolerant = Parse(src);
  ASSERT_TRUE(tolerant.ok()) << tolerant.error().Message();
  EXPECT_EQ(tolerant->Find("top")->entries.size(), 3u);
  // Both entries for "a" are kept in tolerant mode, and Find stops at the first, so the value is 1
  // and not 3.
  EXPECT_EQ(tolerant->Find("top")->Find("a")->text, "1");

  ParseOptions strict;
  strict.name = "enum.yml";
  strict.strict = true;
  auto doc = Parse(src, strict);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "enum.yml:4:3: repeated mapping key \"a\" (first at line 2)");

  // Quoting does not make a key different.
  auto quoted = Parse("a: 1\n'a': 2\n", strict);
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().Message(), "enum.yml:2:1: repeated mapping key \"a\" (first at line 1)");

  // Large mappings are checked too.
  std::string large;
  for (int i = 0; i < 40; ++i) large += fmt::format("key{}: {}\n", i, i);
  EXPECT_TRUE(Parse(large, strict).ok());
  auto repeated = Parse(large + "key7: again\n", strict);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().Message(),
            "enum.yml:41:1: repeated mapping key \"key7\" (first at line 8)");

  // The same key in different mappings is fine.
  EXPECT_TRUE(Parse("x: {a: 1}\ny: {a: 2}\n", strict).ok());
}

TEST(YamlParse, StrictModeRejectsASecondDocument) {
  const char* src = "a: 1\n---\nb: 2\n";
  auto tolerant = Parse(src);
  ASSERT_TRUE(tolerant.ok());
  EXPECT_NE(tolerant->Find("a"), nullptr);
  EXPECT_EQ(tolerant->Find("b"), nullptr);

  ParseOptions strict;
  strict.strict = true;
  auto doc = Parse(src, strict);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "<input>:2:1: more than one document");
}

TEST(YamlParse, AliasesAreCopiedAndBounded) {
  auto doc = Parse("base: &b {x: 1, y: [2, 3]}\ncopy: *b\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node* copy = doc->Find("copy");
  ASSERT_TRUE(copy->IsMapping());
  EXPECT_EQ(copy->Find("y")->items[1].text, "3");
  EXPECT_EQ(copy->line, 2);

  // Each level doubles the size: a "billion laughs" document must be refused.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every level lists the one below ten times. a0 has 11 nodes (the list and ten scalars), a1 has
  // 1 + 10 * 11 = 111, a2 has 1111, and a9 would hold ten billion scalars.
  for (int i = 1; i < 10; ++i) {
    bomb += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) bomb += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  auto exploded = Parse(bomb);
  ASSERT_FALSE(exploded.ok());
  EXPECT_NE(exploded.error().Message().find("through aliases"), std::string::npos);
  // The node bound holds on its own too.
  ParseOptions few_nodes;
  // a1 copies 10 * 11 = 110 nodes and a2 asks for another 1110, which passes 1000 while the bytes
  // copied are still far below their default bound. That makes the node bound the one reported.
  few_nodes.max_alias_nodes = 1000;
  auto counted = Parse(bomb, few_nodes);
  ASSERT_FALSE(counted.ok());
  EXPECT_NE(counted.error().Message().find("too many nodes"), std::string::npos);
}

// Few nodes can still hold many bytes: expansion is bounded in bytes as well.
TEST(YamlParse, AliasExpansionIsBoundedInBytes) {
  const std::string big(100 * 1024, 'x');
  // Each alias adds one node but 100 KiB of text. 2000 copies come to about 195 MiB, over the
  // default 8 MiB although far below the node bound; 40 copies come to about 3.9 MiB and pass.
  auto many = [&](int copies) {
    std::string doc = "big: &big " + big + "\ncopies:\n";
    for (int i = 0; i < copies; ++i) doc += "  - *big\n";
    return doc;
  };
  // Nested anchors, each level four times the one below.
  std::string nested = "l0: &l0 [" + big + "]\n";
  // The bound is on the total copied, not on one alias: l1 copies 400 KiB, l2 1600 KiB and l3 6400
  // KiB, together 8400 KiB against a limit of 8192 KiB.
  for (int i = 1; i < 8; ++i) {
    nested += fmt::format("l{0}: &l{0} [*l{1}, *l{1}, *l{1}, *l{1}]\n", i, i - 1);
  }
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"one 100 KiB scalar through 2,000 aliases", many(2000), false},
      {"nested anchors", nested, false},
      {"the same 100 KiB scalar used 40 times", many(40), true},
      {"a table reused as configurations do", "base: &b {host: h, port: 1}\na: *b\nb: *b\n", true},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    EXPECT_EQ(doc.ok(), c.ok) << c.name;
    // EXPECT_EQ above does not end the test, so the result is checked again before error() is read
    // from it.
    if (!c.ok && !doc.ok()) {
      EXPECT_NE(doc.error().Message().find("too many bytes through aliases"), std::string::npos)
          << c.name << ": " << doc.error().Message();
    }
  }
}

TEST(YamlParse, MergeKeys) {
  ParseOptions strict;
  strict.strict = true;
  auto doc = Parse(
      "base: &b {host: h, port: 1, tls: false}\n"
      "extra: &e {port: 2, user: u}\n"
      "one:\n  name: n\n  <<: *b\n  port: 9\n"
      "two:\n  <<: [*e, *b]\n",
      strict);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Node* one = doc->Find("one");
  // The four are name, host, port and tls. port is expected third, right after host as in the base
  // table, and not last where this mapping writes it, yet with the mapping's own value. Strict
  // mode must not take the merged and the explicit port for a repeated key.
  ASSERT_EQ(one->entries.size(), 4u);
  EXPECT_EQ(one->entries[0].key.text, "name");
  EXPECT_EQ(one->entries[1].key.text, "host");
  EXPECT_EQ(one->Find("port")->text, "9");  // the explicit key wins, also after the merge
  EXPECT_EQ(one->entries[2].key.text, "port");
  const Node* two = doc->Find("two");
  EXPECT_EQ(two->Find("port")->text, "2");  // the earlier table wins
  EXPECT_EQ(two->Find("host")->text, "h");
  EXPECT_EQ(two->Find("user")->text, "u");
  EXPECT_EQ(two->Find("<<"), nullptr);

  // A quoted "<<" is an ordinary key; a merge of a scalar is an error.
  auto quoted = Parse("'<<': x\n");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->Find("<<")->text, "x");
  // Only a plain "<<" merges. The error points at the value x in column 7, not at the key.
  auto bad = Parse("a:\n  <<: x\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "<input>:2:7: merge key \"<<\" needs a table or a list of tables");

  // A key repeated explicitly after a merge is still a repeated key.
  auto twice = Parse("b: &b {k: 1}\na:\n  <<: *b\n  k: 2\n  k: 3\n", strict);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "<input>:5:3: repeated mapping key \"k\" (first at line 4)");
}

TEST(YamlParse, DeepNestingIsAnErrorNotACrash) {
  // Ten thousand lists opened and none closed. The wording is left open; what matters is that
  // Parse returns an error instead of running out of stack.
  std::string deep(10000, '[');
  auto doc = Parse(deep);
  ASSERT_FALSE(doc.ok());
}

TEST(YamlParseFile, ReadsFileAndNamesItInErrors) {
  auto dir = std::filesystem::temp_directory_path() /
             ("yaml_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  auto good = dir / "good.yml";
  auto bad = dir / "bad.yml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ParseFile opens it.
  std::ofstream(good) << "k: v\n";
  std::ofstream(bad) << "k: v\n k2: [\n";

  auto ok = ParseFile(good.string());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Find("k")->text, "v");

  auto broken = ParseFile(bad.string());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message().rfind(bad.string() + ":2:", 0), 0u)
      << broken.error().Message();

  auto missing = ParseFile((dir / "none.yml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), (dir / "none.yml").string() + ": No such file or directory");

  auto directory = ParseFile(dir.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(), dir.string() + ": is a directory");

  std::filesystem::remove_all(dir);
}

// A file over the limit is refused, by its size before it is read or, when it
// has none (a device), once the limit is passed while reading.
TEST(YamlParseFile, FilesOverTheLimitAreRefused) {
  auto dir = std::filesystem::temp_directory_path() /
             ("yaml_limit_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const std::string at_limit = (dir / "at.yml").string();
  const std::string over = (dir / "over.yml").string();
  // "k: " and the newline take 4 bytes, so this file is exactly 1024 bytes and the next one 1025,
  // one on each side of the limit.
  std::ofstream(at_limit) << "k: " << std::string(1024 - 4, 'v') << "\n";
  std::ofstream(over) << "k: " << std::string(1024 - 3, 'v') << "\n";
  // The limit itself is still accepted, and 0 switches the check off. A limit of 1024 is printed
  // as 1 KiB, while 1000 is no whole number of KiB and is printed in bytes. /dev/zero has no end,
  // so its case finishes only because reading stops at the limit.
  struct Case {
    std::string path;
    std::uintmax_t limit;
    std::string want_error;  // empty: parsed
  } cases[] = {
      {at_limit, 1024, ""},
      {over, 1024, over + ": file is larger than the limit of 1 KiB"},
      {over, 0, ""},
      {"/dev/zero", 3 << 20, "/dev/zero: file is larger than the limit of 3 MiB"},
      {over, 1000, over + ": file is larger than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    ParseOptions options;
    options.max_file_bytes = c.limit;
    auto doc = ParseFile(c.path, options);
    if (c.want_error.empty()) {
      ASSERT_TRUE(doc.ok()) << c.path << ": " << doc.error().Message();
      // The value is the file less the same 4 bytes, which shows that nothing was cut off.
      EXPECT_EQ(doc->Find("k")->text.size(), std::filesystem::file_size(c.path) - 4) << c.path;
    } else {
      ASSERT_FALSE(doc.ok()) << c.path;
      EXPECT_EQ(doc.error().Message(), c.want_error);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dpx::yaml

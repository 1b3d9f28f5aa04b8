/*
 * Checks both kinds of file tree through the FileTree interface: what they list, what they read
 * and the exact text of their errors. The trees are built inside each test from literals or a
 * fixed root, so the tests share no state.
 */
#include "pkg/ethpd/loader/file_tree.h"

#include <gtest/gtest.h>

namespace dpx::ethpd::loader {
namespace {

TEST(MemoryTreeTest, ListsAndReadsWithoutCopying) {
  static constexpr std::string_view kA = "a-contents";
  auto tree = NewMemoryTree({{"resources/b.yml", "b"},
                             {"resources/a.yml", kA},
                             {"resources/sub/c.yml", "c"},
                             {"top.txt", "t"}});
  auto names = tree->ReadDir("resources");
  ASSERT_TRUE(names.ok());
  // Neither the order of the initializer nor an entry for "sub" is needed: names come back sorted,
  // and a directory shows once because a file lies beneath it.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.yml", "b.yml", "sub"}));
  auto root = tree->ReadDir(".");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, (std::vector<std::string>{"resources", "top.txt"}));

  auto a = tree->ReadFile("resources/a.yml");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->data, kA);
  // Equal addresses, not just equal text, prove that the bytes were not copied.
  EXPECT_EQ(a->data.data(), kA.data());
}

TEST(MemoryTreeTest, Failures) {
  auto tree = NewMemoryTree({{"resources/a.yml", "a"}});
  struct Case {
    std::string path;
    // Selects the call under test: ReadDir when true, ReadFile when false.
    bool dir;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", true, "open missing: file does not exist"},
           {"resources/a.yml", true, "readdir resources/a.yml: not a directory"},
           {"resources/b.yml", false, "open resources/b.yml: file does not exist"},
           {"resources", false, "read resources: is a directory"},
           {"../etc/passwd", false, "open ../etc/passwd: invalid argument"},
           {"/resources/a.yml", false, "open /resources/a.yml: invalid argument"},
           {"resources//a.yml", false, "open resources//a.yml: invalid argument"},
           {"resources/../resources", true, "open resources/../resources: invalid argument"},
       }) {
    SCOPED_TRACE(c.path);
    errors::Error err = c.dir ? tree->ReadDir(c.path).error() : tree->ReadFile(c.path).error();
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(DirectoryTreeTest, StaysInsideItsRoot) {
  auto tree = NewDirectoryTree("/etc");
  // Joined to the root this path would lead back into /etc, yet it is refused for its ".." alone.
  auto r = tree->ReadFile("../etc/hostname");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open ../etc/hostname: invalid argument");
}

}  // namespace
}  // namespace dpx::ethpd::loader

/*
 * Checks the two getters and the cache beneath them against real environment variables. The
 * fixture empties the process-wide cache around each test, and ScopedEnv puts the variables back,
 * so tests do not see each other's values. A test that changes a variable after it was found must
 * clear the cache to see the new value.
 */
#include "pkg/rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace dpx::rollingstock {
namespace {

// Sets or unsets a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Copies the old value into a string, since the pointer from getenv may not survive the setenv
  // that follows. The name is kept as a pointer and must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  void Set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RollingStockTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCacheForTesting(); }
  // Runs after the test's local ScopedEnv objects are gone, so no value cached from them remains
  // once the environment is restored.
  void TearDown() override { ClearCacheForTesting(); }
};

TEST_F(RollingStockTest, TypeIsUpperCased) {
  struct Case {
    const char* value;
    const char* want;
  };
  for (const Case& c :
       {Case{"ztr", "ZTR"}, Case{"ZTR", "ZTR"}, Case{"Icng", "ICNG"}, Case{"", ""}}) {
    // Without this, the first value found would answer every later case: "Icng" would still yield
    // "ZTR".
    ClearCacheForTesting();
    ScopedEnv type("QUIL_RSU_TYPE", c.value);
    auto got = GetRollingStockRSUType();
    ASSERT_TRUE(got.ok()) << c.value;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RollingStockTest, NumberIsUnchanged) {
  ScopedEnv nr("QUIL_RSU_NR", "4011-a");
  auto got = GetRollingStockNumber();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "4011-a");
}

TEST_F(RollingStockTest, MissingVariablesAreNotFound) {
  ScopedEnv type("QUIL_RSU_TYPE", nullptr);
  ScopedEnv nr("QUIL_RSU_NR", nullptr);
  auto t = GetRollingStockRSUType();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(errors::Is(t.error(), ErrNotFound));
  EXPECT_EQ(t.error().Message(), "environment variable not found");
  auto n = GetRollingStockNumber();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrNotFound));
}

TEST_F(RollingStockTest, FoundValuesAreCachedMissingOnesAreNot) {
  ScopedEnv var("ROLLINGSTOCK_TEST_VAR", nullptr);
  EXPECT_FALSE(LookupEnv("ROLLINGSTOCK_TEST_VAR").second);

  // Not cached while missing: setting it now is seen.
  var.Set("first");
  auto [v1, found1] = LookupEnv("ROLLINGSTOCK_TEST_VAR");
  EXPECT_TRUE(found1);
  EXPECT_EQ(v1, "first");

  // Cached once found: later changes, even removal, are not seen.
  var.Set("second");
  // The variable now holds "second", so "first" can come only from the cache.
  EXPECT_EQ(LookupEnv("ROLLINGSTOCK_TEST_VAR").first, "first");
  var.Set(nullptr);
  auto [v3, found3] = LookupEnv("ROLLINGSTOCK_TEST_VAR");
  EXPECT_TRUE(found3);
  EXPECT_EQ(v3, "first");
}

TEST_F(RollingStockTest, ConcurrentLookupsAgree) {
  ScopedEnv nr("QUIL_RSU_NR", "1234");
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] {
      // The cache starts empty, so the first lookups compete to fill it.
      for (int k = 0; k < 1000; ++k) got[i] = *GetRollingStockNumber();
    });
  }
  // Joining first makes the threads' writes visible to the checks below.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "1234");
}

}  // namespace
}  // namespace dpx::rollingstock

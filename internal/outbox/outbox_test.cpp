#include "internal/outbox/outbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/outbox/memory_outbox.h"
#include "internal/outbox/sqlite_outbox.h"

namespace dpx::outbox {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "outbox_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Config DiskConfig(const fs::path& dir, std::uint64_t mb = 64,
                  std::chrono::milliseconds sync = std::chrono::milliseconds(1000)) {
  Config c;
  c.directory = dir.string();
  c.max_size_mb = mb;
  c.sync_interval = sync;
  return c;
}

// Each implementation of the contract, made fresh for a test.
struct Impl {
  std::string name;
  std::function<std::unique_ptr<Outbox>(const fs::path& dir, std::uint64_t mb)> make;
};

class ContractTest : public ::testing::TestWithParam<Impl> {
 protected:
  std::unique_ptr<Outbox> Make(std::uint64_t mb = 64) { return GetParam().make(dir_.path(), mb); }
  TempDir dir_;
};

TEST_P(ContractTest, RoundTripInOrderPerStream) {
  auto box = Make();
  for (int i = 1; i <= 5; ++i) {
    for (auto s : kStreams) {
      ASSERT_TRUE(box->Append(s, i * 10 + static_cast<int>(s),
                              std::string(StreamName(s)) + std::to_string(i))
                      .ok());
    }
  }
  for (auto s : kStreams) {
    auto got = box->Peek(s, 0, 100);
    ASSERT_EQ(got.size(), 5u) << StreamName(s);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sequence, static_cast<std::int64_t>((i + 1) * 10) + static_cast<int>(s));
      EXPECT_EQ(got[i].payload, std::string(StreamName(s)) + std::to_string(i + 1));
      if (i > 0) {
        EXPECT_GT(got[i].id, got[i - 1].id);
      }
    }
    const auto st = box->Stats(s);
    EXPECT_EQ(st.messages, 5u);
    EXPECT_EQ(st.bytes, 5 * StreamName(s).size() + 5);
    ASSERT_TRUE(st.oldest.has_value());
    EXPECT_EQ(*st.oldest, got[0].appended);
  }
}

INSTANTIATE_TEST_SUITE_P(Outboxes, ContractTest,
                         ::testing::Values(Impl{"memory",
                                                [](const fs::path&, std::uint64_t mb) {
                                                  return NewMemoryOutbox(mb * 1024 * 1024);
                                                }},
                                           Impl{"sqlite",
                                                [](const fs::path& dir, std::uint64_t mb) {
                                                  return Open(DiskConfig(dir, mb));
                                                }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dpx::outbox

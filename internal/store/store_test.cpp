#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <thread>

namespace dpx::store {
namespace {

Measurement Frame(const std::string& name, std::uint8_t fill) {
  Measurement m;
  m.Message.Frame = name;
  m.Message.Source = "239.34.0.70:12070";
  m.Message.Received = std::chrono::system_clock::now();
  m.Message.Message = std::vector<std::uint8_t>(4, fill);
  m.ExpiresAt = m.Message.Received + std::chrono::milliseconds(256);
  return m;
}

TEST(StoreTest, EmptyUntilTheFirstFrameAndNeverAgain) {
  Store s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.GetAllMessages().empty());
  s.Add("A", Frame("A", 1));
  EXPECT_FALSE(s.IsEmpty());
  s.Add("A", Frame("A", 2));
  EXPECT_FALSE(s.IsEmpty());
}

TEST(StoreTest, TheLaterFrameOfANameReplacesTheEarlier) {
  Store s;
  s.Add("A", Frame("A", 1));
  s.Add("A", Frame("A", 2));
  s.Add("B", Frame("B", 3));
  auto all = s.GetAllMessages();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& m : all) {
    EXPECT_EQ(m.Message[0], m.Frame == "A" ? 2 : 3) << m.Frame;
  }
}

TEST(StoreTest, GetMeasurementsCopiesOnlyTheListedNamesThatHaveAnEntry) {
  Store s;
  s.Add("A", Frame("A", 1));
  s.Add("B", Frame("B", 2));
  EXPECT_TRUE(s.GetMeasurements({"X", "Y"}).empty());
  EXPECT_TRUE(s.GetMeasurements({}).empty());
  auto got = s.GetMeasurements({"B", "X"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("B").Message.Message, std::vector<std::uint8_t>(4, 2));
  // A copy never changes with the store.
  s.Add("B", Frame("B", 9));
  EXPECT_EQ(got.at("B").Message.Message, std::vector<std::uint8_t>(4, 2));
}

TEST(StoreTest, ReadersAndTheWriterRunConcurrently) {
  Store s;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& m : s.GetAllMessages()) {
        // Every copy is whole: all four bytes come from one frame.
        ASSERT_EQ(m.Message[0], m.Message[3]);
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    s.Add("F" + std::to_string(i % 7), Frame("F", static_cast<std::uint8_t>(i)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(s.GetAllMessages().size(), 7u);
}

}  // namespace
}  // namespace dpx::store

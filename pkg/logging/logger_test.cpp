/*
 * Pins the logger's behaviour from outside: level names, the three line forms, the gate and the
 * fatal exit. The format tests share one sample entry and set TZ themselves, because time stamps
 * are printed in the local zone. The gate test swaps the process-wide outputs, so it saves them
 * first and puts them back at the end.
 */
#include "pkg/logging/logger.h"

#include <gtest/gtest.h>

#include "pkg/logging/capture.h"

namespace dpx::logging {
namespace {

TEST(Level, ParsesAcceptedNamesIgnoringCase) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
               {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
               {"debug", Level::kDebug},  {"trace", Level::kTrace},     {"", std::nullopt},
               {"verbose", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

Entry SampleEntry() {
  Entry e;
  e.unix_nanos = 1'700'000'000'123'456'789;
  e.level = Level::kWarning;
  e.message = "Failed to complete periodic task counters";
  e.func = "dpx::async::PeriodicTask::Run";
  e.file = "pkg/async/periodic_task.cpp:42";
  // The fields are given out of alphabetical order, so the expected lines show that formatting
  // sorts them by key.
  e.fields = {{"error", errors::New("sdiag: \"timeout\"")}, {"count", 3}, {"address", "1.2.3.4:5"}};
  return e;
}

TEST(FormatLine, TextFormOrdersKeysAndQuotesSpecialValues) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Time, level, msg, func and file come first, then the fields by key. Only values with spaces or
  // quotes are quoted; colons and slashes are not enough.
  EXPECT_EQ(FormatLine(SampleEntry(), Form::kText),
            "time=2023-11-14T22:13:20.123Z level=warning "
            "msg=\"Failed to complete periodic task counters\" "
            "func=dpx::async::PeriodicTask::Run file=pkg/async/periodic_task.cpp:42 "
            "address=1.2.3.4:5 count=3 error=\"sdiag: \\\"timeout\\\"\"");
  EXPECT_TRUE(
      FormatLine(SampleEntry(), Form::kBuiltinText).starts_with("time=2023-11-14T22:13:20Z "));
}

TEST(FormatLine, JSONFormRenamesKeys) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Here all keys are sorted together; "@timestamp" leads because '@' sorts before letters.
  EXPECT_EQ(FormatLine(SampleEntry(), Form::kJSON),
            "{\"@timestamp\":\"2023-11-14T22:13:20.123Z\",\"address\":\"1.2.3.4:5\",\"count\":3,"
            "\"error\":\"sdiag: \\\"timeout\\\"\",\"file\":\"pkg/async/periodic_task.cpp:42\","
            "\"func\":\"dpx::async::PeriodicTask::Run\",\"level\":\"warning\","
            "\"message\":\"Failed to complete periodic task counters\"}");
}

TEST(FormatLine, OffsetIsWrittenAsHoursAndMinutes) {
  setenv("TZ", "Europe/Zurich", 1);
  tzset();
  Entry e = SampleEntry();
  // Zurich is one hour ahead of UTC in November, so 22:13:20 becomes 23:13:20+01:00.
  EXPECT_TRUE(FormatLine(e, Form::kText).starts_with("time=2023-11-14T23:13:20.123+01:00 "));
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Logger, GateFollowsMostVerboseOutput) {
  auto saved = Outputs();
  auto quiet = std::make_shared<CaptureOutput>(Level::kError);
  SetOutputs({quiet});
  EXPECT_FALSE(Enabled(Level::kWarning));
  Warning("dropped");
  Error("kept", {{"frame", "F"}});
  auto entries = quiet->Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[0].fields.at("frame"), "F");
  {
    ScopedCapture verbose(Level::kDebug);
    EXPECT_TRUE(Enabled(Level::kDebug));
    Debug("detail");
    EXPECT_EQ(verbose->Count(Level::kDebug, "detail"), 1);
  }
  EXPECT_FALSE(Enabled(Level::kDebug));
  // The debug entry reached only the inner capture, so this output still holds one.
  EXPECT_EQ(quiet->Entries().size(), 1U);
  SetOutputs(saved);
}

TEST(Logger, FatalExitsWithStatusOne) {
  // The statement runs in a child process, whose standard error must contain the message.
  EXPECT_EXIT(Fatal("rsu type fetch error", {{"error", errors::New("missing")}}),
              ::testing::ExitedWithCode(1), "rsu type fetch error");
}

}  // namespace
}  // namespace dpx::logging

#include "internal/common/receive_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/kdamqp/interface.h"
#include "pkg/logging/capture.h"

namespace dpx::common {
namespace {

using logging::Level;
using namespace std::chrono_literals;

constexpr const char* kError = "error receiving AMQP message on receiver 'link'";
constexpr const char* kAgain = "error receiving AMQP message on receiver again 'link'";
constexpr const char* kTimedOut = "'link' timed out receiving message, trying again";

TEST(ReceiveErrors, AFirstFailureIsAnErrorItsRepeatsPauseAndASuccessStartsAfresh) {
  logging::ScopedCapture log;
  ReceiveErrors failures("link");
  const errors::Error away = errors::New("connection refused");
  async::StopSignal stopped;
  stopped.Cancel();  // ends every pause at once

  failures.After(away, stopped);
  failures.After(errors::New("connection refused"), stopped);  // same text, another value
  failures.After(away, stopped);
  EXPECT_EQ(log->Count(Level::Error, kError), 1);
  EXPECT_EQ(log->Count(Level::Debug, kAgain), 2);

  failures.After(errors::Error(), stopped);
  failures.After(away, stopped);
  EXPECT_EQ(log->Count(Level::Error, kError), 2);

  failures.After(errors::New("link detached"), stopped);
  EXPECT_EQ(log->Count(Level::Error, kError), 3);

  failures.After(kdamqp::ErrDeadlineExceeded, stopped);
  failures.After(kdamqp::ErrDeadlineExceeded, stopped);
  EXPECT_EQ(log->Count(Level::Debug, kTimedOut), 2);
  EXPECT_EQ(log->Count(Level::Error, kError), 3);
  EXPECT_EQ(log->Count(Level::Debug, kAgain), 2);
}

TEST(ReceiveErrors, TheSameFailureAgainWaitsUntilTheStopSignal) {
  ReceiveErrors failures("link");
  const errors::Error away = errors::New("connection refused");
  async::StopSignal stop;
  failures.After(away, stop);  // the first failure does not wait
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Cancel();
  });
  failures.After(away, stop);
  stopper.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, kRepeatedReceiveErrorPause);
}

}  // namespace
}  // namespace dpx::common

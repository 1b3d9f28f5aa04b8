/*
 * Drives the receive and settle logging with made-up errors and a real stop signal, and counts the
 * captured lines by level and exact text. Most cases cancel the signal beforehand so that pauses
 * end at once; one test lets a pause run until another thread cancels it.
 */
#include "internal/common/receive_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/kdamqp/interface.h"
#include "pkg/logging/capture.h"

namespace dpx::common {
namespace {

using logging::Level;
using namespace std::chrono_literals;

constexpr const char* kError = "error receiving AMQP message on receiver 'link'";
constexpr const char* kAgain = "error receiving AMQP message on receiver again 'link'";
constexpr const char* kTimedOut = "'link' timed out receiving message, trying again";

// Feeds one object a sequence of results. The counts add up over the whole test, because the
// capture is never cleared: each expectation includes the lines of the steps before it.
TEST(ReceiveErrors, AFirstFailureIsAnErrorItsRepeatsPauseAndASuccessStartsAfresh) {
  logging::ScopedCapture log;
  ReceiveErrors failures("link");
  const errors::Error away = errors::New("connection refused");
  async::StopSignal stopped;
  stopped.Cancel();  // ends every pause at once

  failures.After(away, stopped);
  // Matches the remembered failure by its message, so it is a repeat and not a second error line.
  failures.After(errors::New("connection refused"), stopped);  // same text, another value
  failures.After(away, stopped);
  EXPECT_EQ(log->Count(Level::kError, kError), 1);
  EXPECT_EQ(log->Count(Level::kDebug, kAgain), 2);

  // The success empties the remembered error, so the same failure is at error level again: the
  // count goes from 1 to 2.
  failures.After(errors::Error(), stopped);
  failures.After(away, stopped);
  EXPECT_EQ(log->Count(Level::kError, kError), 2);

  // A different text directly after a failure is no repeat, which brings the error count to 3.
  failures.After(errors::New("link detached"), stopped);
  EXPECT_EQ(log->Count(Level::kError, kError), 3);

  // Two equal time-outs both get the time-out line. The error count stays at 3 and the repeat
  // count at 2, so the second one did not take the repeat branch.
  failures.After(kdamqp::ErrDeadlineExceeded, stopped);
  failures.After(kdamqp::ErrDeadlineExceeded, stopped);
  EXPECT_EQ(log->Count(Level::kDebug, kTimedOut), 2);
  EXPECT_EQ(log->Count(Level::kError, kError), 3);
  EXPECT_EQ(log->Count(Level::kDebug, kAgain), 2);
}

TEST(ReceiveErrors, TheSameFailureAgainWaitsUntilTheStopSignal) {
  ReceiveErrors failures("link");
  const errors::Error away = errors::New("connection refused");
  async::StopSignal stop;
  failures.After(away, stop);  // the first failure does not wait
  // Taken before the thread starts, so the measured span contains its whole 200 ms sleep.
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Cancel();
  });
  failures.After(away, stop);
  stopper.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  // A pause that ignored the stop signal would last its full 2 s and fail here.
  EXPECT_LT(waited, kRepeatedReceiveErrorPause);
}

// A receive or a settlement that the stop signal ended is part of every
// shutdown, not a failure; the same error without the stop signal, or another
// error while stopping, still is one.
TEST(ReceiveErrors, WhatTheStopSignalEndedIsLoggedAtDebugLevel) {
  // The cancellation is wrapped together with another error, so the cases rely on errors::Is
  // finding it inside.
  const errors::Error canceled = errors::Wrap(kdamqp::ErrReceive, kdamqp::ErrCanceled);
  const errors::Error refused = errors::New("connection refused");
  struct Case {
    const char* name;
    errors::Error err;
    bool stopped;
    Level want;
  };
  for (const Case& c : std::vector<Case>{
           {"canceled by the stop signal", canceled, true, Level::kDebug},
           {"canceled, stop signal not given", canceled, false, Level::kError},
           {"another error while stopping", refused, true, Level::kError},
       }) {
    async::StopSignal stop;
    if (c.stopped) stop.Cancel();
    // The level the line must not have: the checks below want it exactly once at one level and not
    // at all at the other.
    const Level other = c.want == Level::kDebug ? Level::kError : Level::kDebug;

    {
      logging::ScopedCapture log;
      // A new object for each case has no remembered failure, so no case is taken for a repeat or
      // pauses.
      ReceiveErrors("link").After(c.err, stop);
      EXPECT_EQ(log->Count(c.want, kError), 1) << c.name;
      EXPECT_EQ(log->Count(other, kError), 0) << c.name;
    }

    for (bool accept : {true, false}) {
      const std::string line = accept ? "error accepting AMQP message on receiver 'link'"
                                      : "error releasing AMQP message on receiver 'link'";
      logging::ScopedCapture settle_log;
      LogSettleError("link", c.err, stop, accept);
      EXPECT_EQ(settle_log->Count(c.want, line), 1) << c.name << " " << line;
      EXPECT_EQ(settle_log->Count(other, line), 0) << c.name << " " << line;
    }
  }
  // An empty error must log nothing at any level, even when the stop signal is set.
  logging::ScopedCapture log;
  async::StopSignal stopped;
  stopped.Cancel();
  LogSettleError("link", errors::Error(), stopped, true);
  EXPECT_TRUE(log->Entries().empty());
}

}  // namespace
}  // namespace dpx::common

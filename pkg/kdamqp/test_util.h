// Helpers shared by the connection tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/message_builder.h"

namespace dpx::kdamqp::testing {

// The value of an environment variable, empty when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The broker of scripts/artemis.sh as its test.env names it (DPX_TEST_AMQP_URL,
// DPX_TEST_AMQP_USER, DPX_TEST_AMQP_PASSWORD); the URL is empty when no broker
// was started, and the tests that need one skip.
inline ConnectionSettings BrokerSettings(
    std::chrono::milliseconds receive_timeout = std::chrono::milliseconds(0)) {
  ConnectionSettings s;
  s.url = Env("DPX_TEST_AMQP_URL");
  s.authentication = "SASL";
  s.credential = Env("DPX_TEST_AMQP_USER");
  s.secret = Env("DPX_TEST_AMQP_PASSWORD");
  s.receive_timeout = receive_timeout;
  return s;
}

inline Message TestMessage(const std::string& address, std::int64_t sequence = 1) {
  auto m = NewMessageBuilder()
               .WithTo(address)
               .WithSubject(address)
               .WithProperty("sequence", sequence)
               .WithPayload(Table{{"n", proton::value(sequence)}})
               .Build();
  EXPECT_TRUE(m.ok());
  return m.ok() ? std::move(*m) : Message();
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

inline long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A connection with its own stop signal and task counter, closed and waited
// for at the end of the test.
struct Harness {
  async::StopSignal stop;
  async::TaskCounter tasks;
  std::shared_ptr<AMQPConnection> conn;

  explicit Harness(const ConnectionSettings& s) {
    auto r = NewAMQPConnection(stop, tasks, s);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) conn = *r;
  }
  ~Harness() {
    if (conn) conn->Close();
    stop.Cancel();
    tasks.Wait();
  }
};

}  // namespace dpx::kdamqp::testing

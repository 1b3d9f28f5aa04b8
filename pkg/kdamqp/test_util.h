// Helpers shared by the connection tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// A unique suffix for addresses and names, so that runs never see each
// other's messages.
inline std::string Unique() {
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A loopback TCP port that nobody listens on (for a moment).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A broker of its own (scripts/artemis.sh, named by DPX_TEST_ARTEMIS, on
// another port with another state directory), so that stopping it disturbs
// no other test.
class OwnBroker {
 public:
  OwnBroker() : port_(FreePort()) {
    char tmpl[] = "/tmp/dpx-amqp-own-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~OwnBroker() {
    Run("stop");
    std::filesystem::remove_all(dir_);
  }
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;
  // Runs `artemis.sh WHAT` (start, stop, ...) for this broker; true when it
  // succeeded.
  bool Run(const std::string& what) {
    std::string cmd = "ARTEMIS_PORT=" + std::to_string(port_) + " ARTEMIS_STATE_DIR=" + dir_ + " " +
                      Env("DPX_TEST_ARTEMIS") + " " + what + " >" + dir_ + "/" + what + ".log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::string url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
};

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

// The "sequence" of every message a shore consumer took from one address.
struct ShoreAddress {
  Harness* h;
  std::string link, address;
  std::vector<std::int64_t> seen;

  // Receives until `n` messages arrived or none came within the receive limit.
  void Take(std::size_t n) {
    while (seen.size() < n) {
      auto r = h->conn->Receive(async::Never(), link, address);
      if (!r.ok()) return;
      seen.push_back(proton::get<std::int64_t>(r->message.amqp().properties().get("sequence")));
      (void)h->conn->AcceptMessage(async::Never(), link, r->message);
    }
  }
};

// from, from + 1, ..., to.
inline std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace dpx::kdamqp::testing

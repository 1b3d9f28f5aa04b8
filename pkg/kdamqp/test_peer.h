// A small AMQP 1.0 peer on loopback for the fault tests: faults that a real
// broker cannot be made to show on cue (a refused attach, a peer that never
// settles, a peer that goes away and comes back).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dpx::kdamqp::testing {

struct PeerAttach {
  std::string name;
  bool client_sends = false;  // the client's sender (the peer receives)
  std::string address;
  std::vector<std::string> source_capabilities;
  std::vector<std::string> target_capabilities;
  std::map<std::string, std::string> filters;  // key → printed value
  int source_durability = 0;
};

class TestPeer {
 public:
  TestPeer();
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }

  // false: incoming messages are never settled.
  void SetSettle(bool settle);
  // The message whose "sequence" property is this is rejected / released
  // (every time it comes).
  void Reject(std::int64_t sequence);
  void Release(std::int64_t sequence);
  // Attaches to addresses starting with this prefix are refused.
  void SetRefusePrefix(const std::string& prefix);
  // Closes every connection and stops listening (a broker going down).
  void Down();
  // Listens again on the same port.
  void Up();

  std::vector<PeerAttach> Attaches() const;
  int Connections() const;
  int MessagesReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dpx::kdamqp::testing

// A stand-in for VT in tests: records every request it is sent and answers 204.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/server.h"
#include "pkg/vantor/client/client.h"

namespace dpx::alarms::testing {

// Waits (generously) for a condition; true once it holds.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts and a zero limit still tests it once.
  return pred();
}

struct VTRequest {
  std::string method, path, content_type, body;
};

class FakeVT {
 public:
  FakeVT() {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // Port() tells which one it was.
    server_ = async::StartServerWithOptions(
        tasks_, "127.0.0.1", 0,
        kdhttp::HandlerFromFunc([this](kdhttp::Request& req, kdhttp::Response& res) {
          std::lock_guard lock(mu_);
          requests_.push_back(
              {req.Method(), req.Path(), req.http.get_header_value("Content-Type"), req.http.body});
          res.status = 204;
        }),
        {});
  }
  ~FakeVT() {
    // The request callback uses mu_ and requests_, which are destroyed before server_ because
    // members go in reverse order. The server therefore has to stop here, while both still exist.
    server_->Shutdown();
    tasks_.Wait();
  }
  int Port() const { return server_->Port(); }
  std::shared_ptr<vantor::client::VTClient> Client() const {
    vantor::client::Config c;
    c.host = "127.0.0.1";
    c.port = Port();
    c.timeout = std::chrono::seconds(5);
    auto client = vantor::client::NewVTClient(c, 5);
    return client.ok() ? std::shared_ptr<vantor::client::VTClient>(*client) : nullptr;
  }
  std::vector<VTRequest> Requests() const {
    // Returns a copy made under the lock, so a test can walk through it while further requests
    // arrive.
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (generously) until at least n requests arrived.
  bool WaitFor(std::size_t n) const {
    return WaitUntil([&] { return Requests().size() >= n; });
  }

 private:
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
  mutable std::mutex mu_;
  std::vector<VTRequest> requests_;
};

}  // namespace dpx::alarms::testing

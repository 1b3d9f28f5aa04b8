// A TCP relay on loopback, for tests and the run command's cut link: a
// client connects to the relay's port instead of the server's, and the relay
// passes the bytes both ways. Cut() ends every relayed connection and refuses
// new ones (each is closed as soon as it is accepted), as when the train
// enters a tunnel; Open() lets them through again.
//
//   kdamqp::testing::TCPRelay relay(5672);        // to the broker on 127.0.0.1:5672
//   settings.url = "amqp://127.0.0.1:" + std::to_string(relay.Port());
//   relay.Cut();  ...  relay.Open();
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace dpx::kdamqp::testing {

class TCPRelay {
 public:
  // `listen_port` 0: any free port.
  explicit TCPRelay(int target_port, int listen_port = 0) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(listen_port);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { Loop(); });
  }
  ~TCPRelay() {
    done_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) Close(p);
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  TCPRelay(const TCPRelay&) = delete;
  TCPRelay& operator=(const TCPRelay&) = delete;

  bool ok() const { return port_ != 0 && thread_.joinable(); }
  int Port() const { return port_; }

  // Ends every relayed connection and refuses new ones until Open().
  void Cut() {
    cut_ = true;
    Wake();
    // Returns once the relay has closed what was open.
    std::unique_lock lock(mu_);
    const std::uint64_t want = ++requested_;
    while (handled_ < want) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
  void Open() { cut_ = false; }
  // Connections relayed so far (each accepted while open).
  int Relayed() const { return relayed_.load(); }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  static void Close(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
  }
  void Wake() {
    char c = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }
  // Copies what is readable on `from` to `to`; false when the connection ended.
  static bool Pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  void Loop() {
    while (!done_) {
      // A Cut() sets cut_ before it asks: once its request is seen here,
      // cut_ is seen too, and what was open is closed before it returns.
      std::uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = requested_;
      }
      if (cut_) {
        for (auto& p : pairs_) Close(p);
        pairs_.clear();
      }
      {
        std::lock_guard lock(mu_);
        handled_ = seen;
      }
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 100) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::vector<Pair> alive;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        const short c = fds[2 + 2 * i].revents;
        const short s = fds[3 + 2 * i].revents;
        bool ok = true;
        if (c & (POLLIN | POLLHUP | POLLERR)) ok = Pump(p.client, p.server);
        if (ok && (s & (POLLIN | POLLHUP | POLLERR))) ok = Pump(p.server, p.client);
        if (ok) {
          alive.push_back(p);
        } else {
          Close(p);
        }
      }
      pairs_ = std::move(alive);
      if (fds[0].revents & POLLIN) Accept();
    }
  }

  void Accept() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (cut_) {
      ::close(client);
      return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    pairs_.push_back({client, server});
    ++relayed_;
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> relayed_{0};
  std::mutex mu_;
  std::uint64_t requested_ = 0;
  std::uint64_t handled_ = 0;
  std::vector<Pair> pairs_;  // the relay's thread only
  std::thread thread_;
};

}  // namespace dpx::kdamqp::testing

// The simulated train: multicasts every frame of one baseline on the frame's
// group and port at the frame's period (divided by a rate multiplier for load
// tests), with the payloads of payload.h.
//
// A Train runs one sending thread that sleeps until the next frame is due; a
// frame that falls far behind (four periods, at least 50 ms) is rescheduled
// rather than sent in a burst. Tests can watch every datagram (SetOnSent) and silence
// single frames (Pause) to see what the service does with a frame that stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "pkg/async/stop_signal.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"
#include "tools/simtrain/payload.h"

namespace dpx::simtrain {

struct Options {
  TrainState state;
  double rate = 1.0;  // 2.0 sends every frame twice as often
  // Address of the interface to send multicast from; empty lets the routing
  // table decide.
  std::string interface;
  int ttl = 1;  // multicast never leaves the train's network segment
};

struct Sent {
  const ethpd::model::Frame* frame;
  std::span<const std::uint8_t> payload;
  std::chrono::system_clock::time_point at;
  std::uint64_t cycle;
};

class Train {
 public:
  // Checks every frame's address and opens the sending socket.
  static errors::Result<std::unique_ptr<Train>> New(ethpd::model::Frames frames, Options options);
  ~Train();
  Train(const Train&) = delete;
  Train& operator=(const Train&) = delete;

  // Called on the sending thread after each datagram; set before Start.
  void SetOnSent(std::function<void(const Sent&)> fn) { on_sent_ = std::move(fn); }

  void Start();
  void Stop();

  // Stops / restarts sending one frame.
  void Pause(const std::string& frame);
  void Resume(const std::string& frame);

  const ethpd::model::Frames& Frames() const { return frames_; }
  std::uint64_t SentCount() const { return sent_.load(); }
  std::uint64_t SendErrors() const { return send_errors_.load(); }
  // Nominal datagrams per second at the configured rate.
  double NominalRate() const;

 private:
  struct Target {
    const ethpd::model::Frame* frame;
    sockaddr_in address;
    std::chrono::nanoseconds period;
    std::uint64_t cycle = 0;
  };

  Train(ethpd::model::Frames frames, Options options) noexcept
      : frames_(std::move(frames)), options_(std::move(options)) {}
  void Run();

  ethpd::model::Frames frames_;
  Options options_;
  std::vector<Target> targets_;
  int socket_ = -1;
  std::function<void(const Sent&)> on_sent_;
  async::StopSignal stop_;
  std::thread thread_;
  std::mutex paused_mu_;
  std::set<std::string, std::less<>> paused_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> send_errors_{0};
};

// Parses "239.34.0.16:12016".
errors::Result<sockaddr_in> ParseAddress(std::string_view address);

}  // namespace dpx::simtrain

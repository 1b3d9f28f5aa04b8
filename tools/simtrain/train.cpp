/*
 * Sends each frame as a UDP multicast datagram at its own pace from a single thread. New validates
 * the frames and turns them into targets, then opens the socket; Start launches Run, which takes
 * the earliest target from a queue, builds its payload, sends it and queues it again. The targets
 * and the socket are set up before the thread exists and need no lock; the set of paused names is
 * shared with callers under its own mutex, and the counters are atomic. Stop cancels the wait and
 * joins the thread.
 */
#include "tools/simtrain/train.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <queue>

namespace dpx::simtrain {

using Clock = std::chrono::steady_clock;

errors::Result<sockaddr_in> ParseAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Errorf("address {:?} has no port", address);
  }
  const std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars takes no sign or blank for an unsigned number, and the end check refuses trailing
  // text such as "12001x". 70000 parses well, hence the separate upper limit.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return errors::Errorf("address {:?} has an invalid port", address);
  }
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes dotted IPv4 only; host names are not looked up.
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) {
    return errors::Errorf("address {:?} has an invalid IPv4 host", address);
  }
  return out;
}

errors::Result<std::unique_ptr<Train>> Train::New(ethpd::model::Frames frames, Options options) {
  // Written as a negation so that NaN is refused too.
  if (!(options.rate > 0)) return errors::Errorf("rate must be above 0, got {}", options.rate);
  std::unique_ptr<Train> train(new Train(std::move(frames), std::move(options)));
  // Frames in name order, so runs are reproducible.
  std::vector<const ethpd::model::Frame*> sorted;
  // The targets point into the train's own frames_, so that container must stay unchanged as long
  // as the train lives.
  for (const auto& [name, frame] : train->frames_) sorted.push_back(&frame);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* frame : sorted) {
    auto address = ParseAddress(frame->address);
    // An early return destroys the half-built train, whose destructor closes the socket if it was
    // opened.
    if (!address.ok()) return errors::Annotate("frame " + frame->name, address.error());
    if (frame->period <= std::chrono::nanoseconds::zero()) {
      return errors::Errorf("frame {} has no period", frame->name);
    }
    // 64 ms at rate 4 becomes 16 ms. The floor of 1 us below keeps a huge rate from giving a zero
    // period, by which NominalRate would divide.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(frame->period.count()) / train->options_.rate));
    train->targets_.push_back({frame, *address, std::max(period, std::chrono::nanoseconds(1000))});
  }

  train->socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (train->socket_ < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  const int ttl = train->options_.ttl;
  // Lets receivers on the sending host get the datagrams as well.
  const unsigned char loop = 1;
  if (::setsockopt(train->socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(train->socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return errors::Errorf("multicast options: {}", std::strerror(errno));
  }
  // Asks for 4 MiB; the kernel may grant less, and sending still works then.
  const int sndbuf = 4 << 20;
  ::setsockopt(train->socket_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (!train->options_.interface.empty()) {
    in_addr iface{};
    if (inet_pton(AF_INET, train->options_.interface.c_str(), &iface) != 1) {
      return errors::Errorf("interface address {:?} is not IPv4", train->options_.interface);
    }
    if (::setsockopt(train->socket_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
      return errors::Errorf("multicast interface: {}", std::strerror(errno));
    }
  }
  return train;
}

Train::~Train() {
  // The thread must have ended before the descriptor is closed, as Run sends on it.
  Stop();
  if (socket_ >= 0) ::close(socket_);
}

double Train::NominalRate() const {
  double rate = 0;
  // A 64 ms period adds 1e9 / 64e6 = 15.625 datagrams per second.
  for (const auto& t : targets_) rate += 1e9 / static_cast<double>(t.period.count());
  return rate;
}

void Train::Start() {
  // Assigning to a thread that is still joinable would end the program, so a second Start does
  // nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

// May be called repeatedly or without Start, but not from the on_sent_ callback: the sending
// thread would then join itself.
void Train::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// Works by frame name and takes effect at the next check in Run; a datagram already past that
// check still goes out.
void Train::Pause(const std::string& frame) {
  std::lock_guard lock(paused_mu_);
  paused_.insert(frame);
}

void Train::Resume(const std::string& frame) {
  std::lock_guard lock(paused_mu_);
  paused_.erase(frame);
}

void Train::Run() {
  using Due = std::pair<Clock::time_point, std::size_t>;
  // std::greater puts the earliest time on top; equal times go by target index.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  const auto start = Clock::now();
  const auto wall_start = std::chrono::system_clock::now();
  // Spread the first sends over the shortest period so frames do not all
  // leave in the same instant.
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    due.push({start + std::chrono::microseconds(i * 500), i});
  }
  while (!stop_.IsStopped() && !due.empty()) {
    auto [when, index] = due.top();
    // Sleeping costs tens of microseconds however short the wait, so frames
    // due within the next 200 us go now: at high rates that keeps the pace.
    if (when > Clock::now() + std::chrono::microseconds(200)) {
      if (stop_.WaitUntil(when)) break;
    } else if (stop_.IsStopped()) {
      break;
    }
    due.pop();
    Target& target = targets_[index];
    bool paused;
    {
      // Held for the lookup only, so the callback below may itself call Pause or Resume.
      std::lock_guard lock(paused_mu_);
      paused = paused_.count(target.frame->name) > 0;
    }
    if (!paused) {
      const auto now = std::chrono::system_clock::now();
      const auto seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - wall_start).count());
      const auto payload = MakePayload(*target.frame, target.cycle, seconds, options_.state);
      const auto n =
          ::sendto(socket_, payload.data(), payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address);
      // sendto gives -1 on failure; the cast keeps the comparison signed.
      if (n == static_cast<ssize_t>(payload.size())) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        // The payload is a local of this pass, so a callback that wants to keep the bytes must
        // copy them.
        if (on_sent_) on_sent_(Sent{target.frame, payload, now, target.cycle});
      } else {
        send_errors_.fetch_add(1, std::memory_order_relaxed);
      }
      // Also advances after a failed send, which leaves a gap in the life word. A paused frame
      // keeps its cycle and carries on from there when resumed.
      ++target.cycle;
    }
    // Counted from the due time, not from now, so small delays do not add up. Paused frames are
    // queued again too, so Resume needs no wake-up.
    auto next = when + target.period;
    const auto now = Clock::now();
    // A frame that fell far behind (a stalled machine) starts afresh instead
    // of being sent in a burst; small delays are caught up.
    if (now - next > std::max<Clock::duration>(target.period * 4, std::chrono::milliseconds(50))) {
      next = now + target.period;
    }
    due.push({next, index});
  }
}

}  // namespace dpx::simtrain

/*
 * Runs a Proton event loop on its own thread and lets callers on other threads use it as if it
 * were blocking. A caller posts a task to the loop, then waits under the connection's mutex until
 * a Proton callback records the result. Proton handles, the outbox, inflight and unsettled belong
 * to the loop thread; phases, failures, the inbox and pending settlements are shared under the
 * mutex. A connection is dialled first, then a session begun, then links attached. Sends move from
 * outbox to inflight until the peer answers; settlements and credit for received messages go back
 * in batches.
 */
#include "pkg/kdamqp/engine.h"

#include <proton/codec/encoder.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error_condition.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/target_options.hpp>
#include <proton/transport.hpp>
// The C layer: the binding offers no way to abort a transport.
#include <dirent.h>
#include <netinet/in.h>
#include <proton/connection.h>
#include <proton/netaddr.h>
#include <proton/transport.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "pkg/async/task_counter.h"
#include "pkg/logging/logger.h"

namespace dpx::kdamqp::internal {

namespace {

using Phase = ConnState::Phase;
using LinkPhase = LinkState::Phase;

// An empty condition yields the bare text, so callers get a usable error even when the peer gave
// no reason.
errors::Error ConditionError(std::string_view what, const proton::error_condition& c) {
  if (!c) return errors::New(std::string(what));
  return errors::Errorf("{}: {}", what, c.what());
}

// kNone and values outside the enumeration both leave the switch and become NONDURABLE, so the
// function returns on every path.
enum proton::terminus::durability_mode ToProton(Durability d) {
  switch (d) {
    case Durability::kConfiguration:
      return proton::terminus::CONFIGURATION;
    case Durability::kUnsettledState:
      return proton::terminus::UNSETTLED_STATE;
    case Durability::kNone:
      break;
  }
  return proton::terminus::NONDURABLE;
}

// kSessionEnd shares the final return with unknown values: the terminus then expires with its
// session.
enum proton::terminus::expiry_policy ToProton(ExpiryPolicy p) {
  switch (p) {
    case ExpiryPolicy::kLinkDetach:
      return proton::terminus::LINK_CLOSE;
    case ExpiryPolicy::kConnectionClose:
      return proton::terminus::CONNECTION_CLOSE;
    case ExpiryPolicy::kNever:
      return proton::terminus::NEVER;
    case ExpiryPolicy::kSessionEnd:
      break;
  }
  return proton::terminus::SESSION_CLOSE;
}

std::vector<proton::symbol> Symbols(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// How long an aborted transport may take to end before its socket is shut
// down underneath it.
const proton::duration kAbortGrace(1000);

// The C handle behind a connection (a copy shares it).
class ConnectionHandle : public proton::connection {
 public:
  // The binding keeps pn_object() protected, so a derived class is the way to reach the C handle.
  explicit ConnectionHandle(const proton::connection& c) : proton::connection(c) {}
  pn_connection_t* Get() const { return pn_object(); }
};

// Null when the connection is empty or has no transport bound to it; both callers must check.
pn_transport_t* TransportOf(const proton::connection& c) {
  pn_connection_t* pc = c ? ConnectionHandle(c).Get() : nullptr;
  return pc != nullptr ? pn_connection_transport(pc) : nullptr;
}

// Ends a transport at once, without the close handshake: a peer that never
// answered the open will never answer a close either, and waiting for it
// would keep the socket open for as long as the peer likes.
void AbortTransport(const proton::connection& c) {
  pn_transport_t* t = TransportOf(c);
  if (t == nullptr) return;
  // Closing the tail says that no more input will come, closing the head that no more output will
  // be taken. Both are needed before Proton regards the transport as finished.
  pn_transport_close_tail(t);
  pn_transport_close_head(t);
}

// Compares family, port and address only; the IPv6 scope and flow label are ignored. Families
// other than IPv4 and IPv6 never match, so the caller cannot pick a Unix socket by mistake.
bool SameAddress(const sockaddr* a, const sockaddr_storage& b) {
  if (a == nullptr || a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  return false;
}

// The second guard of an abort, at the socket: finds the descriptor with the
// transport's two addresses and shuts it down, which ends the transport from
// below. False when no such socket was found.
bool ShutDownSocketOf(const proton::connection& c) {
  pn_transport_t* t = TransportOf(c);
  if (t == nullptr) return false;
  const pn_netaddr_t* local = pn_transport_local_addr(t);
  const pn_netaddr_t* remote = pn_transport_remote_addr(t);
  const sockaddr* want_local = local != nullptr ? pn_netaddr_sockaddr(local) : nullptr;
  const sockaddr* want_remote = remote != nullptr ? pn_netaddr_sockaddr(remote) : nullptr;
  // Both ends are required: many sockets may share the remote address, and only the pair of
  // addresses tells this connection from the others.
  if (want_local == nullptr || want_remote == nullptr) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which hold no number, and the descriptor that this directory scan itself
    // uses.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage mine{};
    sockaddr_storage peer{};
    socklen_t mine_len = sizeof(mine);
    socklen_t peer_len = sizeof(peer);
    // Fails for plain files, pipes and listening sockets, which have no peer; those are passed
    // over.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (SameAddress(want_local, mine) && SameAddress(want_remote, peer)) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      // The socket is shut down but not closed. The descriptor is still Proton's, and closing it
      // here would let its number be reused while Proton goes on using it.
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

const errors::Error kErrEngineStopped = errors::New("amqp engine stopped");

// How long a settlement may wait for the next message of its link before it
// is sent on its own.
const proton::duration kSettleFlushDelay(100);
const errors::Error kErrClosing = errors::New("amqp connection is being closed");

}  // namespace

// Meant for results other than kReady: anything but a stop signal is reported as a passed
// deadline.
errors::Error WaitError(WaitResult r) {
  return r == WaitResult::kStopped ? ErrCanceled : ErrDeadlineExceeded;
}

// ---------------------------------------------------------------- LinkState

void LinkState::Opened(const proton::link& /*l*/, bool has_terminus) {
  if (!has_terminus) {
    // A peer that refuses an attach answers without a terminus and detaches
    // right after; the detach carries the reason.
    null_terminus = true;
    // The phase stays kAttaching, so the caller in AwaitAttach keeps waiting until Closed supplies
    // the reason.
    return;
  }
  {
    std::lock_guard lock(conn_->mu);
    // Moves on from kAttaching only; a link that has failed meanwhile must not come back to life.
    if (phase == Phase::kAttaching) phase = Phase::kOpen;
  }
  conn_->cv.notify_all();
}

void LinkState::on_sender_open(proton::sender& s) {
  Opened(s, !s.target().address().empty());
  // After a refused attach this does nothing, since Flush checks the phase itself.
  Flush();
}

void LinkState::on_receiver_open(proton::receiver& r) {
  bool has_terminus = !r.source().address().empty();
  Opened(r, has_terminus);
  if (has_terminus) {
    // The first grant is the whole window. The receiver is opened with credit_window(0), so Proton
    // adds none by itself; later credit comes from Drain and from the consumer's count.
    r.add_credit(credit_);
    conn_->Wake();
  }
}

void LinkState::on_sender_error(proton::sender& s) {
  std::lock_guard lock(conn_->mu);
  // Only records the reason. Proton reports the close or detach right after, and Closed then wakes
  // the waiters; FailLocked keeps this more exact error.
  if (!failure) failure = ConditionError("link detached", s.error());
}

void LinkState::on_receiver_error(proton::receiver& r) {
  std::lock_guard lock(conn_->mu);
  if (!failure) failure = ConditionError("link detached", r.error());
}

void LinkState::on_sender_close(proton::sender& s) { Closed(s); }
void LinkState::on_receiver_close(proton::receiver& r) { Closed(r); }
// A detach is treated like a close: the LinkState is finished either way, and a new one is needed
// to go on.
void LinkState::on_sender_detach(proton::sender& s) { Closed(s); }
void LinkState::on_receiver_detach(proton::receiver& r) { Closed(r); }

void LinkState::on_error(const proton::error_condition& c) {
  logging::Trace("amqp link error", {{"link", name_}, {"error", c.what()}});
}

// Picks the reason by precedence: the peer's own condition, then a close asked for here, then a
// refused attach, then a plain detach. It counts only if no failure was recorded before.
void LinkState::Closed(const proton::link& l) {
  {
    std::lock_guard lock(conn_->mu);
    errors::Error why;
    if (l.error()) {
      why = ConditionError("link detached", l.error());
    } else if (closing) {
      why = errors::New("link closed");
    } else if (null_terminus) {
      why = errors::New("link attach refused by the peer");
    } else {
      why = errors::New("link detached by the peer");
    }
    FailLocked(why);
  }
  conn_->cv.notify_all();
}

// The caller holds the connection's mutex and runs on the proton thread, which owns outbox and
// inflight. The first failure stays. done is set before err, which works because waiters read both
// under that mutex.
void LinkState::FailLocked(const errors::Error& err) {
  phase = Phase::kClosed;
  if (!failure) failure = err;
  for (auto& op : outbox) {
    if (!op->done) {
      MarkDone(*op);
      op->err = failure;
    }
  }
  // These entries are not removed here. Their ops are now done, so an outcome that still arrives
  // for one of them changes nothing in Complete.
  for (auto& [t, op] : inflight) {
    if (!op->done) {
      MarkDone(*op);
      op->err = failure;
    }
  }
  outbox.clear();
  cv.notify_all();
}

// Proton handles may not be shared between threads, so this runs on the proton thread or after it
// has ended. Ops are dropped without being marked done: FailLocked must have run first if somebody
// still waits for them.
void LinkState::DropHandles() {
  consumer.reset();
  consumer_settlements.clear();
  snd = proton::sender();
  rcv = proton::receiver();
  outbox.clear();
  inflight.clear();
  unsettled.clear();
}

// Sends queued messages in order while the peer's credit lasts. With credit 3 and five messages
// queued, three leave and two stay until on_sendable calls this again. Proton thread only, and
// without the mutex held, since it takes it itself.
void LinkState::Flush() {
  if (!snd) return;
  {
    std::lock_guard lock(conn_->mu);
    if (phase != Phase::kOpen) return;
  }
  bool sent = false;
  while (snd.credit() > 0 && !outbox.empty()) {
    std::shared_ptr<SendOp> op = std::move(outbox.front());
    outbox.pop_front();
    if (op->abandoned.load()) continue;  // its caller gave up before it left
    try {
      proton::tracker t = snd.send(op->msg);
      // The op is moved away only after send has returned, so the catch below can still report a
      // failure to its caller.
      inflight.emplace_back(std::move(t), std::move(op));
      sent = true;
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(conn_->mu);
        // Only this message fails; the loop goes on with the next one.
        MarkDone(*op);
        op->err = errors::Errorf("send: {}", e.what());
      }
      conn_->cv.notify_all();
    }
  }
  // One wake-up covers the whole run of messages.
  if (sent) conn_->Wake();
}

void LinkState::on_sendable(proton::sender&) { Flush(); }

// True for the first caller only, until Drain resets the flag, so several threads do not queue a
// Drain each. The caller holds the mutex and has to post the Drain when it gets true.
bool LinkState::NeedDrainLocked() {
  if (drain_posted) return false;
  drain_posted = true;
  return true;
}

// Carries out on the proton thread what Settle and Receive only noted down. The notes are taken
// under the mutex and applied without it, so callers are not held up by Proton.
void LinkState::Drain(bool wake) {
  std::vector<std::pair<std::uint64_t, bool>> todo;
  std::uint32_t credit = 0;
  bool open;
  {
    std::lock_guard lock(conn_->mu);
    todo.swap(settlements);
    credit = std::exchange(credit_due, 0);
    // Reset together with taking the lists: a settlement added after this point finds the flag
    // clear and can post a Drain of its own.
    drain_posted = false;
    open = phase == Phase::kOpen;
  }
  if (!open || !rcv) return;  // the broker gives unsettled deliveries to the next link
  bool wrote = false;
  for (const auto& [id, accept] : todo) {
    auto it = unsettled.find(id);
    // The id is gone when the handles were dropped or the delivery was settled on another path.
    if (it == unsettled.end()) continue;
    if (accept) {
      it->second.accept();
    } else {
      it->second.release();
    }
    unsettled.erase(it);
    wrote = true;
  }
  if (credit > 0 && rcv.active()) {
    rcv.add_credit(static_cast<int>(credit));
    wrote = true;
  }
  if (wrote && wake) conn_->Wake();
}

// Keeps at most one timer per link, firing after 100 ms. It bounds how long a settlement waits
// when no further message comes to carry it.
void LinkState::ArmFlush() {
  if (flush_armed || !rcv) return;
  flush_armed = true;
  // A weak pointer, so that a pending timer does not keep a discarded link alive.
  std::weak_ptr<LinkState> weak = weak_from_this();
  conn_->engine()->Schedule(kSettleFlushDelay, [weak] {
    auto ls = weak.lock();
    if (!ls) return;
    // Cleared before the re-arm below, which would otherwise return at once and end the flushing
    // for good.
    ls->flush_armed = false;
    ls->Drain();
    ls->SettleConsumed(true);
    // While deliveries are still unsettled their settlement may come at any time, so the timer
    // goes on. DropHandles empties both containers, which ends it.
    if (!ls->unsettled.empty() || !ls->consumer_settlements.empty()) ls->ArmFlush();
  });
}

// Records the first outcome of a sent message and ignores later ones. A normal send passes twice:
// accept stores kAccepted and keeps the entry, then settle finds the op done and only erases it. A
// tracker that is not in inflight is ignored.
void LinkState::Complete(const proton::tracker& t, SendOutcome outcome, errors::Error err,
                         bool erase) {
  for (auto it = inflight.begin(); it != inflight.end(); ++it) {
    if (it->first != t) continue;
    {
      std::lock_guard lock(conn_->mu);
      if (!it->second->done) {
        MarkDone(*it->second);
        it->second->outcome = outcome;
        it->second->err = std::move(err);
      }
    }
    conn_->cv.notify_all();
    if (erase) inflight.erase(it);
    return;
  }
}

void LinkState::on_tracker_accept(proton::tracker& t) {
  Complete(t, SendOutcome::kAccepted, {}, false);
}
void LinkState::on_tracker_reject(proton::tracker& t) {
  Complete(t, SendOutcome::kRejected, errors::New("message rejected by the peer"), false);
}
// Proton reports a modified outcome here as well.
void LinkState::on_tracker_release(proton::tracker& t) {
  Complete(t, SendOutcome::kReleased, errors::New("message released by the peer"), false);
}
void LinkState::on_tracker_settle(proton::tracker& t) {
  // kFailed is stored only when no outcome came before the settlement, because Complete leaves a
  // finished op alone.
  Complete(t, SendOutcome::kFailed, errors::New("message settled by the peer without an outcome"),
           true);
}

void LinkState::on_message(proton::delivery& d, proton::message& m) {
  // Settlements asked for since the last message leave with this one's
  // events, without a wake-up of their own.
  Drain(false);
  if (consumer) {
    // A waiting consumer gets the message here on the proton thread, past the inbox; whatever it
    // does delays the whole event loop.
    Consume(d, m, std::chrono::system_clock::now());
    return;
  }
  // The id ties the message to its delivery: the token carries it to the caller, Settle puts it in
  // settlements, and Drain looks it up in unsettled. The Proton delivery itself never leaves this
  // thread.
  std::uint64_t id = next_delivery++;
  unsettled.emplace(id, d);
  // Proton decodes every message of the connection into this one object:
  // taking its content leaves it empty, and Proton fills it afresh for the
  // next delivery (cheaper than a copy, which encodes and decodes again).
  Message msg(std::move(m));
  msg.set_delivery(std::make_shared<const DeliveryToken>(weak_from_this(), id));
  msg.set_received_at(std::chrono::system_clock::now());
  bool wake;
  {
    std::lock_guard lock(conn_->mu);
    inbox.push_back(std::move(msg));
    // A lingering receiver comes by itself; it is woken only when the
    // messages waiting for it fill half of the window.
    wake = linger_.count() == 0 || inbox.size() >= std::max<std::uint32_t>(1, credit_ / 2);
  }
  // Only this link's waiters are woken. With a linger and a credit of 10, the first four waiting
  // messages wake nobody and the fifth does.
  if (wake) cv.notify_all();
  // The new delivery is unsettled, and its settlement may come when no next message follows.
  ArmFlush();
}

// ---------------------------------------------------------------- ConnState

void ConnState::Lost(const errors::Error& err) {
  // Callers waiting on this connection may reconnect at once when woken: the
  // owner hears of the loss first.
  if (!lost_) {
    // Touched on the proton thread only, so it needs no lock. The flag makes the callback run once
    // although several events report the same loss, and it runs without the mutex held.
    lost_ = true;
    if (on_lost_) on_lost_();
  }
  {
    std::lock_guard lock(mu);
    if (phase != Phase::kClosed) {
      phase = Phase::kClosed;
      // An earlier reason wins. When the peer closes with a condition, on_connection_error stores
      // it first, and the general "connection closed" passed in here does not replace it; the
      // links then fail with the peer's reason.
      if (!failure) failure = err;
    }
    for (auto& ls : links) ls->FailLocked(failure);
  }
  cv.notify_all();
}

// Same threading rule as for a link. Links go before the session and connection they hang on.
void ConnState::DropHandles() {
  for (auto& ls : links) ls->DropHandles();
  links.clear();
  sess = proton::session();
  conn = proton::connection();
}

void ConnState::on_connection_open(proton::connection&) {
  {
    std::lock_guard lock(mu);
    // Only a connection still being dialled opens; one already marked closed stays closed.
    if (phase == Phase::kDialing) phase = Phase::kOpen;
  }
  cv.notify_all();
}

void ConnState::on_connection_error(proton::connection& c) {
  std::lock_guard lock(mu);
  if (!failure) failure = ConditionError("connection closed by the peer", c.error());
}

void ConnState::on_connection_close(proton::connection&) { Lost(errors::New("connection closed")); }

void ConnState::on_session_open(proton::session&) {
  {
    std::lock_guard lock(mu);
    session_open = true;
  }
  cv.notify_all();
}

void ConnState::on_session_error(proton::session& s) {
  std::lock_guard lock(mu);
  if (!failure) failure = ConditionError("session ended by the peer", s.error());
}

void ConnState::on_session_close(proton::session&) {
  bool ours;
  {
    std::lock_guard lock(mu);
    session_closed = true;
    // Interrupt sets closing before a teardown, which tells a session end wanted here from one the
    // peer began.
    ours = closing;
  }
  cv.notify_all();
  if (!ours) {
    // Without its session the connection is of no use.
    Lost(errors::New("session ended by the peer"));
    if (conn) conn.close();
    Wake();
  }
}

void ConnState::on_transport_error(proton::transport& t) {
  // Comes before on_transport_close, so the exact transport error is the one that is kept.
  Lost(ConditionError("transport error", t.error()));
}

void ConnState::on_transport_close(proton::transport&) {
  // Forget may drop the last other reference, and this object must live until its own callback
  // returns.
  auto self = shared_from_this();
  // The order matters: Lost marks waiting sends as done, and DropHandles then discards them. The
  // other way round their callers would wait until their deadlines.
  Lost(errors::New("connection closed"));
  DropHandles();
  engine_->Forget(self);
}

void ConnState::on_error(const proton::error_condition& c) {
  logging::Trace("amqp connection error", {{"error", c.what()}});
}

// ---------------------------------------------------------------- Engine

void Engine::Handler::on_error(const proton::error_condition& c) {
  // Proton's default handler throws here, which would end the event loop; logging instead keeps
  // the other connections running.
  logging::Trace("amqp container error", {{"error", c.what()}});
}
void Engine::Handler::on_transport_error(proton::transport& t) { on_error(t.error()); }
void Engine::Handler::on_connection_error(proton::connection& c) { on_error(c.error()); }
void Engine::Handler::on_session_error(proton::session& s) { on_error(s.error()); }
void Engine::Handler::on_sender_error(proton::sender& s) { on_error(s.error()); }
void Engine::Handler::on_receiver_error(proton::receiver& r) { on_error(r.error()); }

Engine::Engine(std::string container_id)
    : container_(container_id.empty() ? proton::container(handler_)
                                      : proton::container(handler_, container_id)) {
  // Without this, run() would return once no connection is left, and a later Dial would find no
  // loop.
  container_.auto_stop(false);
  work_ = std::make_unique<proton::work_queue>(container_);
  thread_ = std::thread([this] {
    async::SetThreadName("amqp-proton");
    try {
      container_.run();
    } catch (const std::exception& e) {
      logging::Error("amqp event loop ended", {{"error", e.what()}});
    }
    // Set however the loop ended, so that Post refuses work that nobody would run.
    stopped_ = true;
  });
}

Engine::~Engine() {
  // Refuses new tasks before the loop is stopped. The handles are released only after the join,
  // because until then the proton thread may still use them.
  stopped_ = true;
  container_.stop();
  if (thread_.joinable()) thread_.join();
  // The loop has ended: nothing else touches the handles now.
  for (const auto& cs : live_) cs->DropHandles();
  live_.clear();
  work_.reset();
}

// True means that the task was queued, not that it ran; callers learn the result through the
// shared state they wait on. Exceptions are caught here, since one leaving a task would end the
// event loop.
bool Engine::Post(std::function<void()> fn) {
  if (stopped_.load()) return false;
  return work_->add([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::Error("amqp event loop task failed", {{"error", e.what()}});
    }
  });
}

// live_ has no lock: it is used on the proton thread, and by the destructor once that thread has
// ended.
void Engine::Forget(const std::shared_ptr<ConnState>& cs) { live_.erase(cs); }

// Unlike Post this gives no sign when the engine has stopped; the function is simply dropped.
void Engine::Schedule(proton::duration delay, std::function<void()> fn) {
  if (stopped_.load()) return;
  work_->schedule(delay, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logging::Error("amqp event loop task failed", {{"error", e.what()}});
    }
  });
}

errors::Result<std::shared_ptr<ConnState>> Engine::Dial(const std::string& url,
                                                        proton::connection_options opts,
                                                        std::function<void()> on_lost,
                                                        Deadline deadline,
                                                        const async::StopSignal& stop) {
  auto cs = std::make_shared<ConnState>(this, std::move(on_lost));
  // Proton keeps a plain reference to the handler. live_ holds the state from the task below until
  // on_transport_close, so events always find it alive.
  opts.handler(*cs);
  bool posted = Post([this, cs, url, opts] {
    live_.insert(cs);
    try {
      cs->conn = container_.connect(url, opts);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(cs->mu);
        cs->phase = Phase::kClosed;
        cs->failure = errors::New(e.what());
      }
      cs->cv.notify_all();
      // A failed connect produces no transport event, so nothing else would remove this entry.
      live_.erase(cs);
    }
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  WaitResult r = WaitOn(*cs, lock, deadline, stop, [&] { return cs->phase != Phase::kDialing; });
  // The caller leaves at once and the unfinished connection is cleaned up on the proton thread.
  // That task looks at the phase again, because the answer may have arrived between the timeout
  // and its turn.
  if (r != WaitResult::kReady) {
    lock.unlock();
    Post([this, cs] {
      if (!cs->conn) return;
      bool opened;
      {
        std::lock_guard guard(cs->mu);
        opened = cs->phase != Phase::kDialing;
      }
      if (opened) {
        // The open came after all: the peer answers, so it is closed politely.
        cs->conn.close();
        cs->Wake();
        return;
      }
      AbortTransport(cs->conn);
      cs->Wake();
      container_.schedule(kAbortGrace, [this, cs] {
        // A transport that ended has been through on_transport_close, which forgot the connection.
        // One still listed after the grace of 1000 ms is stuck and gets its socket shut down.
        if (!live_.count(cs) || !cs->conn) return;
        bool shut = ShutDownSocketOf(cs->conn);
        logging::Warning("amqp transport outlived its abort",
                         {{"socket_shut_down", shut ? "true" : "false"}});
        cs->Wake();
      });
    });
    return WaitError(r);
  }
  if (cs->phase != Phase::kOpen)
    return cs->failure ? cs->failure : errors::New("connection closed");
  return cs;
}

errors::Error Engine::BeginSession(const std::shared_ptr<ConnState>& cs, Deadline deadline,
                                   const async::StopSignal& stop) {
  bool posted = Post([cs] {
    if (!cs->conn) return;
    try {
      cs->sess = cs->conn.open_session();
      cs->Wake();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(cs->mu);
        // A session that could not be opened counts as closed, since no event will follow to
        // release the waiter.
        cs->session_closed = true;
        if (!cs->failure) cs->failure = errors::New(e.what());
      }
      cs->cv.notify_all();
    }
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  WaitResult r = WaitOn(*cs, lock, deadline, stop, [&] {
    return cs->session_open || cs->session_closed || cs->phase == Phase::kClosed;
  });
  if (r != WaitResult::kReady) return WaitError(r);
  // All three are checked because a session can open and end again before the waiting thread gets
  // the mutex.
  if (cs->session_open && !cs->session_closed && cs->phase == Phase::kOpen) return {};
  return cs->failure ? cs->failure : errors::New("session ended");
}

namespace {

// Waits for the end of an attach; a late answer is undone.
errors::Result<std::shared_ptr<LinkState>> AwaitAttach(Engine& engine,
                                                       const std::shared_ptr<LinkState>& ls,
                                                       Deadline deadline,
                                                       const async::StopSignal& stop) {
  auto& cs = ls->conn();
  std::unique_lock lock(cs->mu);
  WaitResult r =
      WaitOn(*cs, lock, deadline, stop, [&] { return ls->phase != LinkPhase::kAttaching; });
  if (r != WaitResult::kReady) {
    // Set before the close is posted, so that Closed reports a close of our own rather than a
    // detach by the peer.
    ls->closing = true;
    lock.unlock();
    engine.Post([ls] {
      if (ls->snd) ls->snd.close();
      if (ls->rcv) ls->rcv.close();
      ls->conn()->Wake();
    });
    return WaitError(r);
  }
  if (ls->phase == LinkPhase::kOpen) return ls;
  return ls->failure ? ls->failure : errors::New("link closed");
}

// Proton thread: the link cannot be attached because the session is gone.
bool FailIfUnusable(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<LinkState>& ls) {
  {
    std::lock_guard lock(cs->mu);
    // The three conditions cover a session that never began, a lost connection and a session that
    // has ended.
    if (cs->sess && cs->phase == Phase::kOpen && !cs->session_closed) return false;
    ls->FailLocked(cs->failure ? cs->failure : errors::New("no session"));
  }
  cs->cv.notify_all();
  return true;
}

// An exception while opening means that no link event will come, so the link is failed by hand to
// release AwaitAttach.
void FailAttach(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<LinkState>& ls,
                const std::exception& e) {
  {
    std::lock_guard lock(cs->mu);
    ls->FailLocked(errors::Errorf("attach: {}", e.what()));
  }
  cs->cv.notify_all();
}

}  // namespace

errors::Result<std::shared_ptr<LinkState>> Engine::AttachSender(
    const std::shared_ptr<ConnState>& cs, const std::string& name, const std::string& address,
    const SenderOptions& opts, Deadline deadline, const async::StopSignal& stop) {
  auto ls = std::make_shared<LinkState>(cs, true, name, 0);
  // Captured by value: the task may run after the caller has timed out and its arguments are gone.
  bool posted = Post([cs, ls, name, address, opts] {
    // Listed before anything can fail, so that Lost reaches the link, and kept here because Proton
    // holds only a plain reference to the link as its handler.
    cs->links.push_back(ls);
    if (FailIfUnusable(cs, ls)) return;
    try {
      proton::source_options src;
      src.durability_mode(ToProton(opts.durability))
          .expiry_policy(ToProton(opts.expiry_policy))
          .capabilities(Symbols(opts.capabilities));
      proton::target_options tgt;
      tgt.address(address)
          .durability_mode(ToProton(opts.target_durability))
          .capabilities(Symbols(opts.target_capabilities));
      proton::sender_options so;
      // Messages go out unsettled, so the peer reports an outcome for each; Proton settles our
      // side when it arrives.
      so.name(name).handler(*ls).auto_settle(true).delivery_mode(
          proton::delivery_mode::AT_LEAST_ONCE);
      so.source(src).target(tgt);
      ls->snd = cs->sess.open_sender(address, so);
      cs->Wake();
    } catch (const std::exception& e) {
      FailAttach(cs, ls, e);
    }
  });
  if (!posted) return kErrEngineStopped;
  return AwaitAttach(*this, ls, deadline, stop);
}

errors::Result<std::shared_ptr<LinkState>> Engine::AttachReceiver(
    const std::shared_ptr<ConnState>& cs, const std::string& name, const std::string& address,
    const ReceiverOptions& opts, Deadline deadline, const async::StopSignal& stop) {
  auto ls = std::make_shared<LinkState>(cs, false, name, opts.credit, opts.linger);
  // Remembered for CloseLink, which detaches a durable receiver instead of closing it.
  ls->durable = opts.durability != Durability::kNone;
  {
    std::lock_guard lock(cs->mu);
    // This list is guarded by the mutex so that Interrupt can use it from any thread, while links
    // belongs to the proton thread. It holds weak pointers, and expired ones are cleared out at
    // each attach.
    std::erase_if(cs->receivers, [](const auto& weak) { return weak.expired(); });
    cs->receivers.push_back(ls);
  }
  bool posted = Post([cs, ls, name, address, opts] {
    cs->links.push_back(ls);
    if (FailIfUnusable(cs, ls)) return;
    try {
      proton::source::filter_map filters;
      for (const auto& f : opts.filters) {
        proton::value v;
        proton::codec::encoder enc(v);
        // A filter travels as an AMQP described value: the descriptor first, then the value it
        // describes.
        enc << proton::codec::start::described() << f.descriptor << f.value
            << proton::codec::finish();
        filters.put(proton::symbol(f.name), v);
      }
      proton::source_options src;
      src.address(address)
          .durability_mode(ToProton(opts.durability))
          .expiry_policy(ToProton(opts.expiry_policy))
          .capabilities(Symbols(opts.source_capabilities));
      if (!opts.filters.empty()) src.filters(filters);
      // Automatic accepting and automatic credit are both off, because Drain and the consumer code
      // settle deliveries and return credit themselves.
      proton::receiver_options ro;
      ro.name(name)
          .handler(*ls)
          .auto_accept(false)
          .credit_window(0)
          .delivery_mode(proton::delivery_mode::AT_LEAST_ONCE)
          .source(src);
      ls->rcv = cs->sess.open_receiver(address, ro);
      cs->Wake();
    } catch (const std::exception& e) {
      FailAttach(cs, ls, e);
    }
  });
  if (!posted) return kErrEngineStopped;
  return AwaitAttach(*this, ls, deadline, stop);
}

errors::Error Engine::Send(const std::shared_ptr<LinkState>& ls, proton::message msg,
                           Deadline deadline, const async::StopSignal& stop) {
  // Shared between caller and link, so a caller that times out can leave while the link still
  // refers to the op.
  auto op = std::make_shared<SendOp>();
  op->msg = std::move(msg);
  auto& cs = ls->conn();
  bool posted = Post([ls, op] {
    {
      std::lock_guard lock(ls->conn()->mu);
      // The link may have closed since the caller got it. Its outbox is not flushed any more, so a
      // message queued now would only run into the deadline.
      if (ls->phase == LinkPhase::kClosed) {
        MarkDone(*op);
        op->err = ls->failure ? ls->failure : errors::New("link closed");
      }
    }
    if (op->done) {
      ls->conn()->cv.notify_all();
      return;
    }
    ls->outbox.push_back(op);
    ls->Flush();
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  WaitResult r = WaitOn(*cs, lock, deadline, stop, [&] { return op->done; });
  if (r != WaitResult::kReady) {
    // Flush skips the message if it is still queued. If it has already left, the peer may take it
    // although the caller sees an error, so a retry can produce a duplicate.
    op->abandoned = true;
    return WaitError(r);
  }
  return op->err;
}

// Counts the batch down and calls on_settled at the last op: with three messages fetch_sub returns
// 3, 2, then 1. Each op must pass here once, or the count ends early. The callers in this code
// hold the connection's mutex, so on_settled runs under it and should only signal, leaving
// CollectBatch to the waiting side.
void MarkDone(SendOp& op) {
  op.done = true;
  if (op.batch && op.batch->remaining.fetch_sub(1) == 1) op.batch->on_settled();
}

// Prepares ops that share one counter; nothing is sent before StartBatch. An empty batch has no op
// to count down, so MarkDone never calls its on_settled.
std::vector<std::shared_ptr<SendOp>> Engine::NewBatch(std::vector<proton::message> msgs,
                                                      std::function<void()> on_settled) {
  auto wait = std::make_shared<BatchWait>(msgs.size(), std::move(on_settled));
  std::vector<std::shared_ptr<SendOp>> ops;
  ops.reserve(msgs.size());
  for (auto& m : msgs) {
    auto op = std::make_shared<SendOp>();
    op->msg = std::move(m);
    op->batch = wait;
    ops.push_back(std::move(op));
  }
  return ops;
}

// Does not wait: the end is told through on_settled, and CollectBatch then reads the results.
void Engine::StartBatch(const std::shared_ptr<LinkState>& ls,
                        const std::vector<std::shared_ptr<SendOp>>& ops) {
  bool posted = Post([ls, ops] {
    std::unique_lock lock(ls->conn()->mu);
    if (ls->phase == LinkPhase::kClosed) {
      const errors::Error closed = ls->failure ? ls->failure : errors::New("link closed");
      for (auto& op : ops) {
        if (op->done) continue;
        // The error is stored before MarkDone, which may announce the whole batch as finished.
        op->err = closed;
        MarkDone(*op);
      }
      return;
    }
    // Flush takes the same mutex, so it is released first.
    lock.unlock();
    for (auto& op : ops) ls->outbox.push_back(op);
    ls->Flush();
  });
  if (posted) return;
  // The loop took nothing, so the ops fail on the calling thread and on_settled runs before this
  // call returns.
  std::lock_guard lock(ls->conn()->mu);
  for (auto& op : ops) {
    if (op->done) continue;
    op->err = kErrEngineStopped;
    MarkDone(*op);
  }
}

// Gives one result per op, in the order of ops. Messages without an outcome get the error passed
// in as unsettled; one that had already left may still reach the peer.
std::vector<SendResult> Engine::CollectBatch(const std::shared_ptr<LinkState>& ls,
                                             const std::vector<std::shared_ptr<SendOp>>& ops,
                                             const errors::Error& unsettled) {
  std::vector<SendResult> out(ops.size());
  std::lock_guard lock(ls->conn()->mu);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The batch is answered: a settlement that comes later tells nobody, and
    // the link no longer keeps the caller's state alive through it.
    ops[i]->batch.reset();
    if (!ops[i]->done) {
      // A message that has not left yet never will.
      ops[i]->abandoned = true;
      out[i].err = unsettled;
      continue;
    }
    out[i].outcome = ops[i]->outcome;
    out[i].err = ops[i]->err;
  }
  return out;
}

// The blocking form of a batch: it returns one result per message, in their order, even when
// nothing could be sent.
std::vector<SendResult> Engine::SendBatch(const std::shared_ptr<LinkState>& ls,
                                          std::vector<proton::message> msgs, Deadline deadline,
                                          const async::StopSignal& stop) {
  std::vector<std::shared_ptr<SendOp>> ops;
  ops.reserve(msgs.size());
  for (auto& m : msgs) {
    auto op = std::make_shared<SendOp>();
    op->msg = std::move(m);
    ops.push_back(std::move(op));
  }
  auto& cs = ls->conn();
  // One hand-over for the whole batch: the link writes them in order while
  // the broker's credit lasts and the rest as credit comes back.
  bool posted = Post([ls, ops] {
    errors::Error closed;
    {
      std::lock_guard lock(ls->conn()->mu);
      if (ls->phase == LinkPhase::kClosed) {
        closed = ls->failure ? ls->failure : errors::New("link closed");
        for (auto& op : ops) {
          MarkDone(*op);
          op->err = closed;
        }
      }
    }
    if (closed) {
      ls->conn()->cv.notify_all();
      return;
    }
    for (auto& op : ops) ls->outbox.push_back(op);
    ls->Flush();
  });
  std::vector<SendResult> out(ops.size());
  if (!posted) {
    for (auto& r : out) r.err = kErrEngineStopped;
    return out;
  }
  std::unique_lock lock(cs->mu);
  WaitResult r = WaitOn(*cs, lock, deadline, stop, [&] {
    // True at once for an empty batch, which returns an empty result without waiting.
    return std::all_of(ops.begin(), ops.end(), [](const auto& op) { return op->done; });
  });
  // Runs after a timeout too. If three of five messages were settled in time, those three keep
  // their own outcomes and only the other two get the wait's error.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i]->done) {
      // Not settled in time: a message that has not left yet never will.
      ops[i]->abandoned = true;
      out[i].err = WaitError(r);
      continue;
    }
    out[i].outcome = ops[i]->outcome;
    out[i].err = ops[i]->err;
  }
  return out;
}

// Takes the oldest message of the inbox, which on_message fills on the proton thread. The caller
// must settle it later through Settle on the same link.
errors::Result<Message> Engine::Receive(const std::shared_ptr<LinkState>& ls, Deadline deadline,
                                        const async::StopSignal& stop) {
  auto& cs = ls->conn();
  std::unique_lock lock(cs->mu);
  auto ready = [&] {
    return !ls->inbox.empty() || ls->phase == LinkPhase::kClosed || cs->closing ||
           cs->phase == Phase::kClosed;
  };
  WaitResult r;
  if (ls->linger().count() == 0) {
    r = WaitOn(ls->cv, lock, deadline, stop, ready);
  } else {
    // Looks again after each linger, until the receive's own deadline.
    for (;;) {
      // With a linger, on_message may add messages without waking anyone, so the wait is cut into
      // slices and the inbox looked at after each. The slice that equals the deadline is the last.
      const Deadline slice = std::min(deadline, Clock::now() + ls->linger());
      r = WaitOn(ls->cv, lock, slice, stop, ready);
      if (r != WaitResult::kTimeout || slice == deadline) break;
    }
  }
  if (r != WaitResult::kReady) return WaitError(r);
  // Checked before the inbox: messages still waiting on a closed link are not handed out, since
  // Settle would refuse them.
  if (cs->closing) return kErrClosing;
  if (ls->phase == LinkPhase::kClosed || cs->phase == Phase::kClosed) {
    return ls->failure ? ls->failure : (cs->failure ? cs->failure : errors::New("link closed"));
  }
  Message m = std::move(ls->inbox.front());
  ls->inbox.pop_front();
  // Credit goes back in batches of half the window: one flow frame for many
  // messages, while the broker still has the other half to send meanwhile.
  bool drain = false;
  // With a credit of 10, every fifth message moves 5 to credit_due. With a credit of 1 the half is
  // 0, and max makes it 1, so credit returns after each message.
  if (++ls->taken >= std::max<std::uint32_t>(1, ls->credit() / 2)) {
    ls->credit_due += std::exchange(ls->taken, 0);
    drain = ls->NeedDrainLocked();
  }
  lock.unlock();
  if (drain) Post([ls] { ls->Drain(); });
  return m;
}

// Only notes the settlement; Drain carries it out on the proton thread. Success means that it was
// queued, not that the broker has seen it.
errors::Error Engine::Settle(const std::shared_ptr<LinkState>& ls, const Message& msg,
                             bool accept) {
  const auto& token = msg.delivery();
  if (!token) return errors::New("message was not received from the broker");
  // Delivery ids count per link, so after a reconnection an old id could name a different delivery
  // on the new link. A link that no longer exists gives null here and is refused too.
  if (token->link.lock() != ls) return errors::New("message was received on another link");
  bool drain;
  {
    std::lock_guard lock(ls->conn()->mu);
    if (ls->phase == LinkPhase::kClosed)
      return ls->failure ? ls->failure : errors::New("link closed");
    // The exchange lets one of two competing calls win. It comes after the phase check, so a call
    // refused for a closed link does not mark the token.
    if (token->settled.exchange(true)) return errors::New("delivery already settled");
    ls->settlements.emplace_back(token->id, accept);
    // A batch of half the window leaves at once; fewer leave with the next
    // message or the link's flush (ArmFlush), whichever comes first.
    drain = ls->settlements.size() >= std::max<std::uint32_t>(1, ls->credit() / 2) &&
            ls->NeedDrainLocked();
  }
  if (drain && !Post([ls] { ls->Drain(); })) return kErrEngineStopped;
  return {};
}

errors::Error Engine::CloseLink(const std::shared_ptr<LinkState>& ls, Deadline deadline) {
  auto& cs = ls->conn();
  bool posted = Post([ls] {
    ls->Drain();  // what was settled goes out before the link ends
    bool attached = false;
    {
      std::lock_guard lock(ls->conn()->mu);
      ls->closing = true;
      attached = ls->phase != LinkPhase::kClosed && (ls->snd || ls->rcv);
      // A link that never opened or has already ended gets no close event, so it is marked closed
      // here to release the wait below.
      if (!attached) ls->FailLocked(errors::New("link closed"));
    }
    if (attached) {
      if (ls->snd) ls->snd.close();
      if (ls->rcv) {
        if (ls->durable) {
          // A detach leaves the terminus, and with it a durable subscription, at the broker; a
          // close would give it up.
          ls->rcv.detach();
        } else {
          ls->rcv.close();
        }
      }
      ls->conn()->Wake();
    } else {
      ls->conn()->cv.notify_all();
    }
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  // No stop signal applies to a close, only the deadline. The loss of the whole connection counts
  // as success, since the link is gone then too.
  WaitResult r = WaitOn(*cs, lock, deadline, async::Never(), [&] {
    return ls->phase == LinkPhase::kClosed || cs->phase == Phase::kClosed;
  });
  if (r != WaitResult::kReady) return WaitError(r);
  return {};
}

errors::Error Engine::CloseSession(const std::shared_ptr<ConnState>& cs, Deadline deadline) {
  bool posted = Post([cs] {
    if (cs->sess && cs->phase == Phase::kOpen) {
      cs->sess.close();
      cs->Wake();
      return;
    }
    {
      std::lock_guard lock(cs->mu);
      // With no open session there is no event to wait for, so the flag is set by hand.
      cs->session_closed = true;
    }
    cs->cv.notify_all();
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  WaitResult r = WaitOn(*cs, lock, deadline, async::Never(),
                        [&] { return cs->session_closed || cs->phase == Phase::kClosed; });
  if (r != WaitResult::kReady) return WaitError(r);
  return {};
}

errors::Error Engine::CloseConnection(const std::shared_ptr<ConnState>& cs, Deadline deadline) {
  bool posted = Post([cs] {
    // An empty handle needs no close: it was dropped after Lost had set the phase that the wait
    // below looks for.
    if (cs->conn) {
      cs->conn.close();
      cs->Wake();
    }
  });
  if (!posted) return kErrEngineStopped;
  std::unique_lock lock(cs->mu);
  WaitResult r =
      WaitOn(*cs, lock, deadline, async::Never(), [&] { return cs->phase == Phase::kClosed; });
  if (r != WaitResult::kReady) return WaitError(r);
  return {};
}

// Makes waiting receives and consumers return, but closes nothing itself; senders go on waiting
// for their outcomes. closing is not reset here, so the connection serves no further receive
// afterwards.
void Engine::Interrupt(const std::shared_ptr<ConnState>& cs) {
  {
    std::lock_guard lock(cs->mu);
    cs->closing = true;
    for (const auto& weak : cs->receivers) {
      // Receivers wait on their link's own condition variable, so waking only the connection's
      // would miss them.
      if (auto ls = weak.lock()) ls->cv.notify_all();
    }
  }
  cs->cv.notify_all();
}

}  // namespace dpx::kdamqp::internal

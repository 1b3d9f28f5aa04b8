/*
 * Runs a small AMQP peer on a thread of its own: client attaches are recorded, then accepted or
 * refused, and accepted messages are queued by target address and passed on to clients that
 * receive from that address. Tests steer it in two ways: settings and counters are shared through
 * `mu` or an atomic, while work on Proton objects is posted to the peer thread with Run. A message
 * goes from on_message into `queues`, and Deliver moves it to a sender once one has credit.
 * Deliver is therefore called on a new message, a new receiver and new credit alike.
 */
#include "pkg/kdamqp/test_peer.h"

#include <proton/codec/map.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/target.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace dpx::kdamqp::testing {

namespace {

std::vector<std::string> Strings(const std::vector<proton::symbol>& v) {
  return {v.begin(), v.end()};
}

}  // namespace

struct TestPeer::Impl : public proton::messaging_handler, public proton::listen_handler {
  // Declared before `work`, so it is destroyed after the queue that was built on it.
  proton::container container{*this};
  std::unique_ptr<proton::work_queue> work;
  std::thread thread;
  proton::listener listener;  // peer thread only
  std::promise<int> opened;
  // Points to a promise on Listen's stack, so it is set just before listening and cleared as soon
  // as one callback has answered. Peer thread only.
  std::promise<int>* pending_open = nullptr;

  // Guards the fields that both the test thread and the peer thread use, from `attaches` to
  // `refuse_prefix`, except the atomic `settle`.
  mutable std::mutex mu;
  std::vector<PeerAttach> attaches;
  int connections = 0;
  int received = 0;
  std::atomic<bool> settle{true};
  // By the message's "sequence" property: 'r' rejects it, 'l' releases it.
  std::map<std::int64_t, char> outcomes;  // guarded by mu
  std::string refuse_prefix;

  // Peer thread only.
  std::set<proton::connection> live;
  // Accepted messages by address, waiting for a receiving client with credit.
  std::map<std::string, std::deque<proton::message>> queues;
  // A multimap because several clients may receive from one address.
  std::multimap<std::string, proton::sender> senders;

  Impl() {
    // By default run() returns when the last listener and connection close, which would end the
    // thread in Down() and leave nothing for Up() to use.
    container.auto_stop(false);
    work = std::make_unique<proton::work_queue>(container);
    thread = std::thread([this] { container.run(); });
  }
  ~Impl() override {
    container.stop();
    // Handlers use the members of this object, so the thread must have ended before they are
    // destroyed.
    thread.join();
  }

  // Runs fn on the peer thread and waits for it.
  template <typename F>
  void Run(F fn) {
    // The work captures this frame by reference, which the wait below permits. Calling Run on the
    // peer thread would block the very thread that has to do the work.
    std::promise<void> done;
    work->add([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Returns the port actually bound; port 0 lets the system choose one. A failed attempt yields -1
  // and is repeated after 50 ms, so a port still in use gets about five seconds (100 attempts)
  // before the throw.
  int Listen(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::promise<int> p;
      auto f = p.get_future();
      Run([&] {
        pending_open = &p;
        listener = container.listen("127.0.0.1:" + std::to_string(port), *this);
      });
      // Waited for outside Run, because the peer thread has to be free to deliver on_open or
      // on_error.
      int got = f.get();
      if (got > 0) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("test peer cannot listen");
  }

  // listen_handler
  void on_open(proton::listener& l) override {
    if (pending_open) pending_open->set_value(l.port());
    pending_open = nullptr;
  }
  void on_error(proton::listener&, const std::string&) override {
    if (pending_open) pending_open->set_value(-1);
    pending_open = nullptr;
  }
  proton::connection_options on_accept(proton::listener&) override {
    // PLAIN sends the password readable, so Proton offers it on an unencrypted connection only
    // when insecure mechanisms are allowed.
    return proton::connection_options(*this)
        .sasl_enabled(true)
        .sasl_allowed_mechs("ANONYMOUS PLAIN")
        .sasl_allow_insecure_mechs(true);
  }

  // messaging_handler
  void on_connection_open(proton::connection& c) override {
    {
      std::lock_guard lock(mu);
      // Counts every open and is never lowered, so a client that reconnects once adds two.
      ++connections;
    }
    live.insert(c);
    if (!c.active()) c.open();
  }
  void on_session_open(proton::session& s) override {
    if (!s.active()) s.open();
  }
  void Record(const std::string& name, bool client_sends, const std::string& address,
              proton::source copy, proton::target tgt) {
    // `copy` is a copy of the terminus: its filters stay valid while read here.
    PeerAttach a;
    a.name = name;
    a.client_sends = client_sends;
    a.address = address;
    a.source_capabilities = Strings(copy.capabilities());
    a.source_durability = static_cast<int>(copy.durability_mode());
    a.target_capabilities = Strings(tgt.capabilities());
    std::map<proton::symbol, proton::value> fm;
    // An attach without filters skips the decoding and is recorded with an empty map.
    if (!copy.filters().empty()) proton::get(copy.filters().value(), fm);
    for (const auto& [k, v] : fm) a.filters[k] = proton::to_string(v);
    std::lock_guard lock(mu);
    attaches.push_back(std::move(a));
  }
  bool Refused(const std::string& address) {
    std::lock_guard lock(mu);
    // The empty check is needed because every address starts with an empty prefix. With prefix
    // "bad", "bad/1" is refused and "a/bad" is not.
    return !refuse_prefix.empty() && address.rfind(refuse_prefix, 0) == 0;
  }
  // The client's sender: the peer receives.
  void on_receiver_open(proton::receiver& r) override {
    std::string address = r.target().address();
    // Recorded before the refusal check, so refused attaches show up in Attaches() too.
    Record(r.name(), true, address, r.source(), r.target());
    if (Refused(address)) {
      r.close(proton::error_condition("amqp:unauthorized-access", "attach refused"));
      return;
    }
    proton::receiver_options ro;
    // Without this Proton would accept each message when on_message returns, and the peer could
    // not withhold its answer.
    ro.auto_accept(false).credit_window(100);
    r.open(ro);
  }
  // The client's receiver: the peer sends.
  void on_sender_open(proton::sender& s) override {
    std::string address = s.source().address();
    Record(s.name(), false, address, s.source(), s.target());
    if (Refused(address)) {
      s.close(proton::error_condition("amqp:unauthorized-access", "attach refused"));
      return;
    }
    s.open();
    // The sender is opened and registered first, since Deliver looks only at registered, active
    // senders. Messages queued before this client came can then go out.
    senders.emplace(address, s);
    Deliver(address);
  }
  void on_message(proton::delivery& d, proton::message& m) override {
    {
      std::lock_guard lock(mu);
      ++received;
    }
    std::string address = d.receiver().target().address();
    // The message has been counted but is neither queued nor settled.
    if (!settle.load()) return;  // a peer that never answers
    char outcome = 'a';
    // Only a property of AMQP type long is looked up; a message without one is accepted. After
    // Reject(5), a message with sequence 5 gets 'r' and never reaches the queue.
    if (auto seq = m.properties().get("sequence"); seq.type() == proton::LONG) {
      std::lock_guard lock(mu);
      auto it = outcomes.find(proton::get<std::int64_t>(seq));
      if (it != outcomes.end()) outcome = it->second;
    }
    if (outcome == 'r') {
      d.reject();
      return;
    }
    if (outcome == 'l') {
      d.release();
      return;
    }
    queues[address].push_back(m);
    d.accept();
    Deliver(address);
  }
  // Sends in arrival order and uses up one sender's credit before turning to the next: with three
  // messages queued and credits of 2 and 5, the first sender gets two and the second one. What
  // finds no credit stays queued.
  void Deliver(const std::string& address) {
    auto& q = queues[address];
    auto range = senders.equal_range(address);
    for (auto it = range.first; it != range.second && !q.empty(); ++it) {
      proton::sender& s = it->second;
      while (s.active() && s.credit() > 0 && !q.empty()) {
        s.send(q.front());
        q.pop_front();
      }
    }
  }
  void on_sendable(proton::sender& s) override { Deliver(s.source().address()); }
  void on_sender_close(proton::sender& s) override { Forget(s); }
  void Forget(const proton::sender& s) {
    for (auto it = senders.begin(); it != senders.end();) {
      it = it->second == s ? senders.erase(it) : std::next(it);
    }
  }
  // A lost connection may end without closing its links, so its senders are dropped here as well;
  // otherwise Deliver would keep visiting them.
  void on_transport_close(proton::transport& t) override {
    proton::connection c = t.connection();
    for (auto it = senders.begin(); it != senders.end();) {
      it = it->second.connection() == c ? senders.erase(it) : std::next(it);
    }
    live.erase(c);
  }
  // Proton's default error handlers end in on_error, which throws and would break out of run().
  // Tests provoke such errors on purpose, so they are ignored.
  void on_error(const proton::error_condition&) override {}
  void on_transport_error(proton::transport&) override {}
  void on_connection_error(proton::connection&) override {}
  void on_session_error(proton::session&) override {}
  void on_sender_error(proton::sender&) override {}
  void on_receiver_error(proton::receiver&) override {}
};

// Listen returns only once the socket is bound, so port() and url() are valid as soon as the
// constructor returns.
TestPeer::TestPeer() : impl_(std::make_unique<Impl>()) { port_ = impl_->Listen(0); }

TestPeer::~TestPeer() = default;

// Affects messages that arrive from now on; those already left unsettled stay so.
void TestPeer::SetSettle(bool settle) { impl_->settle = settle; }

void TestPeer::Reject(std::int64_t sequence) {
  std::lock_guard lock(impl_->mu);
  // The latest call for a sequence wins over an earlier Reject or Release.
  impl_->outcomes[sequence] = 'r';
}

void TestPeer::Release(std::int64_t sequence) {
  std::lock_guard lock(impl_->mu);
  impl_->outcomes[sequence] = 'l';
}

void TestPeer::SetRefusePrefix(const std::string& prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_prefix = prefix;
}

void TestPeer::Down() {
  impl_->Run([this] {
    impl_->listener.stop();
    // Entries leave `live` in on_transport_close, not in this loop, so the set is not changed
    // while it is walked.
    for (auto c : impl_->live) {
      c.close(proton::error_condition("amqp:connection:forced", "peer going down"));
      c.wake();  // queued work reaches the socket only when the connection wakes
    }
    impl_->senders.clear();
    // Undelivered messages do not survive Down(), whereas the recorded attaches, counters and
    // settings do.
    impl_->queues.clear();
  });
}

// Reuses the first port so that clients can reconnect to the same URL; throws when the port cannot
// be bound in time.
void TestPeer::Up() { impl_->Listen(port_); }

std::vector<PeerAttach> TestPeer::Attaches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attaches;
}

int TestPeer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

int TestPeer::MessagesReceived() const {
  std::lock_guard lock(impl_->mu);
  // Includes messages that were rejected, released or never settled.
  return impl_->received;
}

}  // namespace dpx::kdamqp::testing

#include "pkg/kdamqp/connection.h"

#include <proton/connection_options.hpp>
#include <proton/ssl.hpp>

#include <algorithm>
#include <optional>

#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/backoff.h"
#include "pkg/kdamqp/defaults.h"
#include "pkg/kdamqp/engine.h"
#include "pkg/kdamqp/tracing/tracing.h"
#include "pkg/logging/logger.h"

namespace dpx::kdamqp {

const errors::Error ErrSend = errors::New("failed to send amqp message on address");
const errors::Error ErrReceive = errors::New("failed to receive amqp message on address");
const errors::Error ErrReceiverNotFound = errors::New("receiver not found");
const errors::Error ErrNotAccepted = errors::New("message not accepted");
const errors::Error ErrNotReleased = errors::New("kdamqp: message not released");
const errors::Error ErrNoConnection = errors::New("no connection established with AMQP server");
const errors::Error ErrDestroyed = errors::New("amqp connection instance destroyed");
const errors::Error ErrMaxTimeoutsHit = errors::New("max timeouts hit");
const errors::Error ErrAMQPError = errors::New("amqp error detected");
const errors::Error ErrCanceled = errors::New("context canceled");
const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

void Connection::SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                                const std::string& link_name, const std::string& address,
                                std::vector<Message> messages, const SenderOptions& options,
                                SendBatchDone done) {
  auto results = std::make_shared<std::vector<SendResult>>();
  loop.RunBlocking([this, stop, link_name, address, messages = std::move(messages), options,
                    results] { *results = SendBatch(stop, link_name, address, messages, options); },
                   [results, done = std::move(done)] { done(std::move(*results)); });
}

std::vector<SendResult> Connection::SendBatch(const async::StopSignal& stop,
                                              const std::string& link_name,
                                              const std::string& address,
                                              const std::vector<Message>& messages,
                                              const SenderOptions& options) {
  std::vector<SendResult> out(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    errors::Error err = Send(stop, link_name, address, messages[i], options);
    if (!err) {
      out[i].outcome = SendOutcome::kAccepted;
      continue;
    }
    // Nothing after a failed message may arrive before it.
    for (std::size_t j = i; j < messages.size(); ++j) out[j].err = err;
    break;
  }
  return out;
}

LinkFilter NewSelectorFilter(const std::string& selector) {
  return LinkFilter{"apache.org:selector-filter:string", 0x0000468C00000004ULL,
                    proton::value(selector)};
}

namespace {

using internal::Clock;

struct ParsedURL {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // with the port, as written
  std::string hostname;
  std::string rest;  // path and query
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  u.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    u.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecode(info.substr(colon + 1));
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(authority.substr(1, close - 1));
  } else {
    u.hostname = std::string(authority.substr(0, authority.find(':')));
  }
  return u;
}

bool IsTimeout(const errors::Error& err) {
  if (errors::Is(err, ErrDeadlineExceeded)) return true;
  const std::string& m = err.Message();
  constexpr std::string_view kIO = "i/o timeout";
  return m.size() >= kIO.size() && m.compare(m.size() - kIO.size(), kIO.size(), kIO) == 0;
}

errors::Error Op(const errors::Error& fixed, std::string_view what, const errors::Error& cause) {
  return errors::Compose(fmt::format("{}: {} {}", fixed.Message(), what, cause.Message()),
                         {fixed, cause});
}

Clock::time_point After(std::chrono::nanoseconds d) { return Clock::now() + d; }

}  // namespace

ConnectionSettings SettingsFromConfig(const Config& cfg) {
  ConnectionSettings s;
  s.url = cfg.url;
  s.authentication = cfg.authentication;
  s.credential = cfg.credential;
  s.secret = cfg.secret;
  s.send_timeout = cfg.send_timeout;
  s.receive_timeout = cfg.receive_timeout.value_or(std::chrono::nanoseconds(0));
  s.accept_message_timeout = cfg.accept_message_timeout;
  s.max_timeouts_until_reconnect = cfg.max_timeouts_until_reconnect;
  s.identifier = cfg.identifier;
  return s;
}

errors::Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const async::StopSignal& stop,
                                                                  async::TaskCounter& tasks,
                                                                  const Config& cfg,
                                                                  async::Dispatcher* loop) {
  return NewAMQPConnection(stop, tasks, SettingsFromConfig(cfg), loop);
}

// ------------------------------------------------------------ operation calls

class AMQPConnection::OperationCall {
 public:
  explicit OperationCall(AMQPConnection* c) : c_(c) { c_->operation_calls_.fetch_add(1); }
  ~OperationCall() {
    if (c_->operation_calls_.fetch_sub(1) == 1) {
      std::lock_guard lock(c_->ops_mu_);
      c_->ops_cv_.notify_all();
    }
  }
  OperationCall(const OperationCall&) = delete;
  OperationCall& operator=(const OperationCall&) = delete;

 private:
  AMQPConnection* c_;
};

// ------------------------------------------------------------ construction

errors::Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(const async::StopSignal& stop,
                                                                  async::TaskCounter& tasks,
                                                                  const ConnectionSettings& cfg,
                                                                  async::Dispatcher* loop) {
  auto c = std::shared_ptr<AMQPConnection>(new AMQPConnection());
  auto opts = std::make_shared<proton::connection_options>();
  opts->idle_timeout(proton::duration(std::chrono::milliseconds(kIdleTimeout).count()));
  c->endpoint_ = cfg.url;

  auto parsed = ParseURL(cfg.url);
  std::optional<std::string> user;
  std::optional<std::string> password;
  if (cfg.authentication == "SASL") {
    if (cfg.credential.empty() || cfg.credential == "anonymous") {
      opts->sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS");
    } else {
      user = cfg.credential;
      password = cfg.secret;
    }
  } else if (cfg.authentication == "AZURESB") {
    if (!parsed) return errors::New("azuresb configuration failed");
    // The credentials travel as the URL's user information.
    c->endpoint_ = parsed->scheme + "://" + PercentEncode(cfg.credential) + ":" +
                   PercentEncode(cfg.secret) + "@" + parsed->host + parsed->rest;
    user = cfg.credential;
    password = cfg.secret;
  } else if (parsed && parsed->user) {
    user = parsed->user;
    password = parsed->password.value_or("");
  } else {
    opts->sasl_enabled(false);
  }
  if (user) {
    opts->sasl_enabled(true)
        .sasl_allowed_mechs("PLAIN")
        .sasl_allow_insecure_mechs(true)
        .user(*user)
        .password(password.value_or(""));
  }
  if (parsed) {
    c->dial_url_ = parsed->scheme + "://" + parsed->host + parsed->rest;
    if (parsed->scheme == "amqps") {
      // The server's certificate is checked against the system's CA store
      // and its name against the host dialled.
      opts->ssl_client_options(proton::ssl_client_options(proton::ssl::VERIFY_PEER_NAME));
      opts->virtual_host(parsed->hostname);
    }
  } else {
    c->dial_url_ = cfg.url;
  }
  if (!cfg.identifier.empty()) opts->container_id(cfg.identifier);
  c->connection_options_ = opts;
  c->shown_endpoint_ = MaskURL(c->endpoint_);

  c->send_timeout_ = kDefaultSendTimeout;
  c->receive_timeout_ = kDefaultReceiveTimeout;
  c->accept_message_timeout_ = kDefaultAcceptTimeout;
  if (cfg.send_timeout.count() > 0) c->send_timeout_ = cfg.send_timeout;
  if (cfg.receive_timeout.count() > 0) c->receive_timeout_ = cfg.receive_timeout;
  if (cfg.accept_message_timeout.count() > 0)
    c->accept_message_timeout_ = cfg.accept_message_timeout;
  c->max_timeouts_ = cfg.max_timeouts_until_reconnect;

  c->engine_ = std::make_unique<internal::Engine>(cfg.identifier);
  c->loop_stop_ = stop.Derive();

  errors::Error err;
  {
    std::lock_guard lock(c->lifecycle_mu_);
    err = c->Connect(stop, kDialTimeout);
  }
  if (err) {
    logging::Info("failed to connect to AMQP endpoint",
                  {{"endpoint", c->shown_endpoint_}, {"error", err}});
  } else {
    logging::Info("session established", {{"endpoint", c->shown_endpoint_}});
  }
  if (loop == nullptr) {
    c->own_loop_ = std::make_unique<async::EventLoop>();
    loop = c->own_loop_.get();
  }
  c->StartReconnection(stop, tasks, *loop);
  return c;
}

// ------------------------------------------------------------ connect / close

std::shared_ptr<internal::ConnState> AMQPConnection::CurrentConn() {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

errors::Error AMQPConnection::Connect(const async::StopSignal& stop,
                                      std::chrono::nanoseconds limit) {
  std::shared_ptr<internal::ConnState> cs = CurrentConn();
  if (!cs) {
    std::uint64_t gen = flags_->generation.fetch_add(1) + 1;
    std::weak_ptr<Flags> flags = flags_;
    auto on_lost = [flags, gen] {
      if (auto f = flags.lock(); f && f->generation.load() == gen) f->connected = false;
    };
    const auto& opts = *std::static_pointer_cast<proton::connection_options>(connection_options_);
    auto r = engine_->Dial(dial_url_, opts, on_lost, After(limit), stop);
    if (!r) {
      return errors::Join({errors::Errorf("connection failed to {}", shown_endpoint_), r.error()});
    }
    cs = *r;
    std::lock_guard lock(conn_mu_);
    conn_ = cs;
    has_session_ = false;
  }
  bool need_session;
  {
    std::lock_guard lock(conn_mu_);
    need_session = !has_session_;
  }
  if (need_session) {
    errors::Error err = engine_->BeginSession(cs, After(kSessionTimeout), stop);
    if (err) {
      return errors::Join(
          {errors::Errorf("session connection failed to {}", shown_endpoint_), err});
    }
    std::lock_guard lock(conn_mu_);
    has_session_ = true;
  }
  if (destroyed_.load()) return ErrDestroyed;
  flags_->connected = true;
  return {};
}

errors::Error AMQPConnection::CloseCurrentConnections() {
  flags_->connected = false;
  auto cs = CurrentConn();
  // A receive without a time limit would hold the teardown open: end it.
  if (cs) engine_->Interrupt(cs);
  {
    std::unique_lock lock(ops_mu_);
    ops_cv_.wait(lock, [&] { return operation_calls_.load() == 0; });
  }
  std::vector<errors::Error> errs;
  std::unique_lock senders(senders_.lock);
  std::unique_lock receivers(receivers_.lock);
  for (auto& [name, entry] : senders_.links) {
    if (!entry->link) continue;
    if (auto err = engine_->CloseLink(entry->link, After(kCloseTimeout))) {
      errs.push_back(errors::Annotate("failed to close sender", err));
    }
  }
  for (auto& [name, entry] : receivers_.links) {
    if (!entry->link) continue;
    if (auto err = engine_->CloseLink(entry->link, After(kCloseTimeout))) {
      errs.push_back(errors::Annotate("failed to close receiver", err));
    }
  }
  bool had_session;
  {
    std::lock_guard lock(conn_mu_);
    had_session = has_session_;
  }
  if (cs && had_session) {
    if (auto err = engine_->CloseSession(cs, After(kCloseTimeout))) {
      errs.push_back(errors::Annotate("failed to close session", err));
    }
  }
  if (cs) {
    if (auto err = engine_->CloseConnection(cs, After(kCloseTimeout))) {
      errs.push_back(errors::Annotate("failed to close connection", err));
    }
  }
  senders_.links.clear();
  receivers_.links.clear();
  {
    std::lock_guard lock(conn_mu_);
    conn_.reset();
    has_session_ = false;
  }
  return errors::Join(errs);
}

errors::Error AMQPConnection::Reconnect() {
  std::lock_guard lock(lifecycle_mu_);
  if (destroyed_.load()) return ErrDestroyed;
  (void)CloseCurrentConnections();
  // Not bound to the service stop signal; Close ends it early.
  return Connect(destroy_, kReconnectTimeout);
}

errors::Error AMQPConnection::Close() {
  destroyed_ = true;
  destroy_.Cancel();
  loop_stop_.Cancel();
  std::lock_guard lock(lifecycle_mu_);
  return CloseCurrentConnections();
}

bool AMQPConnection::IsOperational() const {
  return !destroyed_.load() && flags_->connected.load();
}

// The reconnection task. The wait between attempts is a timer on the loop;
// an attempt runs on a worker and its result moves the back-off on the loop,
// which then arms the timer again. The stop signal and Close end the wait
// early; an attempt in progress then ends first (Close makes it short).
//
// The connection waits in its destructor until the task has ended, so the
// loop and the worker may use it through a plain pointer until then.
struct AMQPConnection::Reconnection : std::enable_shared_from_this<Reconnection> {
  Reconnection(AMQPConnection* c, async::Dispatcher& d, const async::StopSignal& s,
               async::TaskCounter& t)
      : loop(d), service_stop(s), tasks(t), conn(c) {}

  void Start() {
    tasks.Add(1);
    std::weak_ptr<Reconnection> weak = weak_from_this();
    loop.Post([s = shared_from_this(), weak] {
      s->timer = s->loop.CreateTimer([weak] {
        if (auto r = weak.lock()) r->Tick();
      });
      s->Arm();
    });
    on_stop.emplace(conn->loop_stop_, [&loop = loop, weak] {
      loop.Post([weak] {
        if (auto r = weak.lock()) r->Tick();
      });
    });
  }

  void Arm() { timer->EnableAfter(backoff.NextWait()); }

  // On the loop: the wait is over (or the stop came).
  void Tick() {
    if (ended || attempting) return;
    if (service_stop.IsStopped()) {
      logging::Debug("closing amqp reconnection loop");
      End();
      return;
    }
    if (conn->destroyed_.load()) {
      logging::Debug("closing amqp reconnection loop - instance destroyed");
      End();
      return;
    }
    if (conn->flags_->connected.load()) {
      Arm();
      return;
    }
    logging::Debug("reconnecting to amqp server", {{"endpoint", conn->shown_endpoint_}});
    attempting = true;
    auto result = std::make_shared<errors::Error>();
    loop.RunBlocking([s = shared_from_this(), result] { *result = s->Attempt(); },
                     [s = shared_from_this(), result] { s->Attempted(*result); });
  }

  // On a worker.
  errors::Error Attempt() {
    AMQPConnection* c;
    {
      std::lock_guard lock(mu);
      if (conn == nullptr) return ErrDestroyed;
      c = conn;
      in_attempt = true;
    }
    auto err = c->Reconnect();
    std::lock_guard lock(mu);
    in_attempt = false;
    cv.notify_all();
    return err;
  }

  // On the loop, once the attempt has returned.
  void Attempted(const errors::Error& err) {
    attempting = false;
    if (ended) return;
    if (err) {
      backoff.Failed();
      // The step is named; the wait itself is moved a little at random.
      logging::Debug(fmt::format("failed to connect to AMQP endpoint retrying in {}ms",
                                 backoff.Step().count()),
                     {{"endpoint", conn->shown_endpoint_}, {"error", err}});
    } else {
      logging::Debug("session re-established", {{"endpoint", conn->shown_endpoint_}});
      backoff.Succeeded();
    }
    if (conn->loop_stop_.IsStopped()) {
      Tick();
      return;
    }
    Arm();
  }

  // On the loop.
  void End() {
    timer.reset();
    {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }
    tasks.Done();
  }

  // From the connection's destructor, after Close: waits until the task has
  // ended, or ends it at once when called on the loop (whose callbacks
  // cannot run meanwhile) once no attempt is in progress.
  void Detach() {
    if (loop.IsLoopThread()) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !in_attempt; });
      }
      if (!ended) {
        // An attempt that has not returned to the loop yet counts as over.
        attempting = false;
        Tick();
      }
    } else {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended; });
    }
    std::lock_guard lock(mu);
    conn = nullptr;
  }

  async::Dispatcher& loop;
  const async::StopSignal service_stop;
  async::TaskCounter& tasks;
  std::optional<async::OnStop> on_stop;
  // On the loop only.
  ReconnectBackoff backoff{NewRandomSource()};
  async::TimerPtr timer;
  bool attempting = false;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; `ended` is written on the loop only. Null once detached.
  AMQPConnection* conn;
  bool in_attempt = false;
  bool ended = false;
};

void AMQPConnection::StartReconnection(const async::StopSignal& service_stop,
                                       async::TaskCounter& tasks, async::Dispatcher& loop) {
  reconnection_ = std::make_shared<Reconnection>(this, loop, service_stop, tasks);
  reconnection_->Start();
}

AMQPConnection::~AMQPConnection() {
  if (!destroyed_.load()) Close();
  // Close has stopped the reconnection task; its end on the loop (and an
  // attempt in progress) is awaited before the members go.
  if (reconnection_) reconnection_->Detach();
  reconnection_.reset();
  own_loop_.reset();
  // Stops the event loop; the proton handles go with it.
  engine_.reset();
}

// ------------------------------------------------------------ links

errors::Error AMQPConnection::Precheck() const {
  if (destroyed_.load()) return ErrDestroyed;
  if (!flags_->connected.load()) return ErrNoConnection;
  return {};
}

errors::Error AMQPConnection::LinkError(LinkEntry* entry, errors::Error err) const {
  if (!err || errors::Is(err, ErrCanceled)) return err;
  if (IsTimeout(err)) {
    if (entry == nullptr) return err;
    std::uint32_t count = entry->timeouts.load();
    do {
      if (count >= max_timeouts_) return err;
    } while (!entry->timeouts.compare_exchange_weak(count, count + 1));
    if (count + 1 < max_timeouts_) return err;
    return errors::Wrap(ErrMaxTimeoutsHit, err);
  }
  return errors::Wrap(ErrAMQPError, err);
}

void AMQPConnection::DetectReconnectionError(const errors::Error& err) {
  if (!err) return;
  if (errors::Is(err, ErrAMQPError) || errors::Is(err, ErrMaxTimeoutsHit)) {
    bool expected = true;
    flags_->connected.compare_exchange_strong(expected, false);
  }
}

errors::Result<std::shared_ptr<AMQPConnection::LinkEntry>> AMQPConnection::GetOrCreateSender(
    const async::StopSignal& stop, const std::string& name, const std::string& address,
    SenderOptions options) {
  {
    std::shared_lock lock(senders_.lock);
    auto it = senders_.links.find(name);
    if (it != senders_.links.end() && it->second->link) return it->second;
  }
  std::unique_lock lock(senders_.lock);
  auto& entry = senders_.links[name];
  if (!entry) entry = std::make_shared<LinkEntry>();
  if (entry->link) return entry;
  if (address.rfind("pubsub", 0) == 0) options.capabilities.emplace_back("topic");
  auto cs = CurrentConn();
  if (!cs) return ErrNoConnection;
  auto r = engine_->AttachSender(cs, name, address, options, After(kNewLinkTimeout), stop);
  if (!r) return LinkError(entry.get(), r.error());
  entry->link = *r;
  return entry;
}

errors::Result<std::shared_ptr<AMQPConnection::LinkEntry>> AMQPConnection::GetOrCreateReceiver(
    const async::StopSignal& stop, const std::string& name, const std::string& address,
    ReceiverOptions options) {
  {
    std::shared_lock lock(receivers_.lock);
    auto it = receivers_.links.find(name);
    if (it != receivers_.links.end() && it->second->link) return it->second;
  }
  std::unique_lock lock(receivers_.lock);
  auto& entry = receivers_.links[name];
  if (!entry) entry = std::make_shared<LinkEntry>();
  if (entry->link) return entry;
  if (address.rfind("pubsub", 0) == 0) options.source_capabilities.emplace_back("topic");
  if (options.credit == 0) options.credit = kDefaultCredit;
  auto cs = CurrentConn();
  if (!cs) return ErrNoConnection;
  auto r = engine_->AttachReceiver(cs, name, address, options, After(kNewLinkTimeout), stop);
  if (!r) return LinkError(entry.get(), r.error());
  entry->link = *r;
  return entry;
}

// ------------------------------------------------------------ operations

errors::Error AMQPConnection::DoSend(const async::StopSignal& stop, const std::string& link_name,
                                     const std::string& address, const Message& message,
                                     const SenderOptions& options) {
  OperationCall call(this);
  if (auto err = Precheck()) return err;
  auto entry = GetOrCreateSender(stop, link_name, address, options);
  if (!entry) {
    DetectReconnectionError(entry.error());
    return Op(ErrSend, "getOrCreateSender", entry.error());
  }
  proton::message m = message.amqp();
  tracing::Inject(m);
  errors::Error err = engine_->Send((*entry)->link, std::move(m), After(send_timeout_), stop);
  if (err) {
    err = LinkError(entry->get(), err);
    DetectReconnectionError(err);
    return Op(ErrSend, "send", err);
  }
  (*entry)->timeouts = 0;
  return {};
}

errors::Result<AMQPConnection::PreparedBatch> AMQPConnection::PrepareBatch(
    const async::StopSignal& stop, const std::string& link_name, const std::string& address,
    const std::vector<Message>& messages, const SenderOptions& options) {
  if (auto err = Precheck()) return err;
  auto entry = GetOrCreateSender(stop, link_name, address, options);
  if (!entry) {
    DetectReconnectionError(entry.error());
    return Op(ErrSend, "getOrCreateSender", entry.error());
  }
  PreparedBatch batch{*entry, {}};
  batch.messages.reserve(messages.size());
  for (const auto& m : messages) {
    batch.messages.push_back(m.amqp());
    tracing::Inject(batch.messages.back());
  }
  return batch;
}

void AMQPConnection::ReportBatch(LinkEntry& entry, std::vector<SendResult>& results) {
  // The first message without a settlement tells how the link is: a
  // time-out counts once, an error of the connection starts a reconnection.
  bool link_failed = false;
  for (auto& r : results) {
    if (r.outcome == SendOutcome::kAccepted) continue;
    if (r.outcome == SendOutcome::kFailed && !link_failed) {
      link_failed = true;
      errors::Error err = LinkError(&entry, r.err);
      DetectReconnectionError(err);
      r.err = err;
    }
    r.err = Op(ErrSend, "send", r.err);
  }
  if (!link_failed) entry.timeouts = 0;
}

std::vector<SendResult> AMQPConnection::SendBatch(const async::StopSignal& stop,
                                                  const std::string& link_name,
                                                  const std::string& address,
                                                  const std::vector<Message>& messages,
                                                  const SenderOptions& options) {
  OperationCall call(this);
  std::vector<SendResult> out(messages.size());
  if (messages.empty()) return out;
  auto batch = PrepareBatch(stop, link_name, address, messages, options);
  if (!batch) {
    for (auto& r : out) r = SendResult{SendOutcome::kFailed, batch.error()};
    return out;
  }
  auto& [entry, msgs] = *batch;
  // The send limit (or the caller's) bounds the whole batch: the broker
  // settles a window of messages about as fast as one.
  const auto limit = options.settle_limit.count() > 0 ? options.settle_limit : send_timeout_;
  out = engine_->SendBatch(entry->link, std::move(msgs), After(limit), stop);
  ReportBatch(*entry, out);
  return out;
}

// One SendBatchAsync in flight: ends once, on the loop, when the broker
// settled the last message, the send limit passed or the stop fired.
struct AMQPConnection::PendingBatch {
  std::shared_ptr<AMQPConnection> connection;
  std::shared_ptr<LinkEntry> entry;
  std::vector<std::shared_ptr<internal::SendOp>> ops;
  SendBatchDone done;
  // Touched on the loop only.
  bool finished = false;
  async::TimerPtr limit;
  std::optional<async::OnStop> on_stop;
};

void AMQPConnection::SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                                    const std::string& link_name, const std::string& address,
                                    std::vector<Message> messages, const SenderOptions& options,
                                    SendBatchDone done) {
  auto fail_all = [&](const errors::Error& err) {
    std::vector<SendResult> out(messages.size(), SendResult{SendOutcome::kFailed, err});
    loop.Post([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
  };
  if (messages.empty()) return fail_all({});
  OperationCall call(this);
  auto batch = PrepareBatch(stop, link_name, address, messages, options);
  if (!batch) return fail_all(batch.error());
  auto p = std::make_shared<PendingBatch>();
  p->connection = shared_from_this();
  p->entry = batch->entry;
  p->done = std::move(done);
  // Each way of ending posts the same step to the loop; the first wins.
  auto end = [p, &loop](errors::Error unsettled) {
    loop.Post([p, unsettled = std::move(unsettled)] {
      if (p->finished) return;
      p->finished = true;
      p->limit.reset();
      p->on_stop.reset();
      p->connection->FinishBatch(*p, unsettled);
    });
  };
  p->ops = internal::Engine::NewBatch(std::move(batch->messages), [end] { end({}); });
  const auto limit = options.settle_limit.count() > 0 ? options.settle_limit : send_timeout_;
  p->limit = loop.CreateTimer([end] { end(ErrDeadlineExceeded); });
  p->limit->EnableAfter(limit);
  p->on_stop.emplace(stop, [end] { end(ErrCanceled); });
  engine_->StartBatch(p->entry->link, p->ops);
}

void AMQPConnection::FinishBatch(PendingBatch& p, const errors::Error& unsettled) {
  auto out = engine_->CollectBatch(p.entry->link, p.ops, unsettled);
  ReportBatch(*p.entry, out);
  auto done = std::move(p.done);
  p.ops.clear();
  p.connection.reset();  // last: this call may be what keeps the connection
  done(std::move(out));
}

errors::Result<ReceivedMessage> AMQPConnection::DoReceive(const async::StopSignal& stop,
                                                          const std::string& link_name,
                                                          const std::string& address,
                                                          const ReceiverOptions& options) {
  OperationCall call(this);
  if (auto err = Precheck()) return err;
  auto entry = GetOrCreateReceiver(stop, link_name, address, options);
  if (!entry) {
    DetectReconnectionError(entry.error());
    return Op(ErrReceive, "getOrCreateReceiver", entry.error());
  }
  auto deadline =
      receive_timeout_.count() > 0 ? After(receive_timeout_) : internal::Deadline::max();
  auto r = engine_->Receive((*entry)->link, deadline, stop);
  if (!r) {
    errors::Error err = LinkError(entry->get(), r.error());
    DetectReconnectionError(err);
    return Op(ErrReceive, "receive", err);
  }
  (*entry)->timeouts = 0;
  ReceivedMessage out;
  out.context = tracing::Extract(r->amqp());
  out.message = std::move(*r);
  return out;
}

errors::Error AMQPConnection::Settle(const async::StopSignal& /*stop*/,
                                     const std::string& link_name, const Message& message,
                                     bool accept) {
  if (auto err = Precheck()) return err;
  std::shared_ptr<LinkEntry> entry;
  {
    std::shared_lock lock(receivers_.lock);
    auto it = receivers_.links.find(link_name);
    if (it != receivers_.links.end()) entry = it->second;
  }
  if (!entry || !entry->link) return ErrReceiverNotFound;
  // Queued, not awaited: the settlement leaves with the next batch, so the
  // accept time limit has nothing left to bound.
  errors::Error err = engine_->Settle(entry->link, message, accept);
  if (err) {
    err = LinkError(entry.get(), err);
    DetectReconnectionError(err);
    return errors::Wrap(accept ? ErrNotAccepted : ErrNotReleased, err);
  }
  entry->timeouts = 0;
  return {};
}

errors::Error AMQPConnection::AcceptMessage(const async::StopSignal& stop,
                                            const std::string& link_name, const Message& message) {
  return Settle(stop, link_name, message, true);
}

errors::Error AMQPConnection::ReleaseMessage(const async::StopSignal& stop,
                                             const std::string& link_name, const Message& message) {
  return Settle(stop, link_name, message, false);
}

}  // namespace dpx::kdamqp

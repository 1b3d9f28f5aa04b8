// The client of VT, the on-board message sink.
//
// Senders hand it an Envelope and forget it: DoRequest sends one request
// (PUT or POST of the JSON document), returns nothing, never retries, and
// reports failures only in the log, where an uninterrupted run of failures of
// one category gives `max_log_lines` warnings and then only debug lines. One
// client is shared by every sender; DoRequest may be called from several
// tasks at once, and connections to VT are kept alive and reused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/kdhttp/condition.h"
#include "pkg/vantor/client/envelope.h"
#include "pkg/vantor/config/config.h"

namespace dpx::vantor::client {

// Failure categories: the error of a failed request is "<category>: <cause>".
extern const errors::Error ErrInvalidEnvelope;  // "invalid envelope"
extern const errors::Error ErrMarshalMessage;   // "failed to marshal message content"
extern const errors::Error ErrSendRequest;      // "failed to send request to VT"

// How one request ended, for a sender that keeps what VT did not take.
enum class Answer : std::uint8_t {
  kTaken,    // VT answered 200 or 204
  kRefused,  // refused for good: a 4xx (or another answer that will not change), or an
             // envelope that cannot be sent; sending it again gives the same
  kRetry,    // not taken this time: 5xx, a connection error or a time-out
};

struct Result {
  Answer answer = Answer::kRetry;
  long status = 0;    // the HTTP status VT answered; 0 when there was no answer
  errors::Error err;  // the failure as DoRequest logs it; empty when taken
};

// What senders see of the client.
class VTClient {
 public:
  virtual ~VTClient() = default;
  // Sends once and forgets: failures end in the log.
  virtual void DoRequest(const Envelope& envelope) = 0;
  // Sends once, logs as DoRequest does, and says how it ended.
  virtual Result Deliver(const Envelope& envelope) = 0;
};

class HTTPVTClient final : public VTClient {
 public:
  HTTPVTClient(Config config, std::string base_url, int max_log_lines);
  ~HTTPVTClient() override;
  HTTPVTClient(const HTTPVTClient&) = delete;
  HTTPVTClient& operator=(const HTTPVTClient&) = delete;

  void DoRequest(const Envelope& envelope) override;
  Result Deliver(const Envelope& envelope) override;
  // DoRequest that also returns the failure it logged (empty on success).
  errors::Error DoRequestWithResult(const Envelope& envelope);

  const std::string& BaseURL() const { return base_url_; }
  // The URL of a request: the base URL joined with the path, cleaned.
  std::string TargetURL(const std::string& path) const;

 private:
  struct Handle;
  // `status` gets the HTTP status of the answer (0 without one).
  errors::Error Send(const std::string& method, const std::string& url, const std::string& body,
                     long* status) const;
  void RecordOutcome(const errors::Error& err, const std::string& path);
  std::unique_ptr<Handle> Acquire() const;
  void Release(std::unique_ptr<Handle> handle) const;

  const Config config_;
  const std::string base_url_;
  const long timeout_ms_;
  const int max_log_lines_;
  const std::string trace_title_;

  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;  // kept-alive connections

  std::mutex lock_;  // guards previous_err_ and log_counter_
  errors::Error previous_err_;
  int log_counter_ = 0;
};

// Computes the base URL and builds the client (time limit `timeout`, 1 s when
// absent).
errors::Result<std::shared_ptr<HTTPVTClient>> NewVTClient(const Config& config, int max_log_lines);

// The VT step of start-up: no client when disabled; otherwise the readiness
// condition "VT" is registered, the client made with 5 warnings per failure
// run, and "VT" set ready. The stop action sets "VT" not ready again (and
// does nothing when disabled).
struct VTClientSetup {
  std::shared_ptr<VTClient> client;  // nullptr when disabled
  std::function<void()> stop;
};
errors::Result<VTClientSetup> SetupVTClient(bool disabled, const Config& config,
                                            kdhttp::ReadinessConditionRegistry& registry);

}  // namespace dpx::vantor::client

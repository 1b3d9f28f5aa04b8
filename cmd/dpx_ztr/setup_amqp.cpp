/*
 * Builds the shore connection, its "AMQP" readiness condition and the function that closes both. A
 * failed set-up is logged and yields a null connection instead of an error, so start-up goes on;
 * `close` then stays a no-op that can still be called.
 */
#include "cmd/dpx_ztr/setup_amqp.h"

#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/logging/logger.h"
#include "pkg/metrics/metrics.h"

namespace dpx {

AMQPClient SetupAMQPClient(const async::StopSignal& stop, async::TaskCounter& tasks,
                           const config::ServiceConfig& cfg,
                           kdhttp::ReadinessConditionRegistry& readiness, async::Dispatcher* loop) {
  AMQPClient client{nullptr, [] {}};
  // The bridge needs the connection too: with the client disabled but the bridge enabled, it is
  // still created.
  if (cfg.features.amqp_client_disabled && cfg.features.multicast_bridge_disabled) {
    logging::Debug("AMQP client and multicast bridge disabled: not initializing AMQP connection");
    return client;
  }
  // Registered before the attempt, so a failed set-up leaves the condition in place without ever
  // setting it ready.
  auto condition = readiness.NewReadinessCondition("AMQP");
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, cfg.amqp, loop);
  if (!conn) {
    logging::Error("Failed to setup AMQP connection", {{"error", conn.error()}});
    return client;
  }
  // Ready once the connection exists, connected or not: the reconnection
  // task keeps trying and sends fail with ErrNoConnection meanwhile.
  condition->SetConditionState(true);
  client.connection = kdamqp::NewInstrumentedConnection(
      *conn, [] { return kdamqp::Record(metrics::AMQPSendMessageRecorder()); },
      [] { return kdamqp::Record(metrics::AMQPReceiveMessageRecorder()); });
  // Holds its own references to the connection and condition; a failed Close still clears
  // readiness.
  client.close = [connection = client.connection, condition] {
    if (auto err = connection->Close()) {
      logging::Warning("failed to close AMQP connection", {{"error", err}});
    }
    condition->SetConditionState(false);
  };
  return client;
}

}  // namespace dpx

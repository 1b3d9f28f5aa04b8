// The entry's AMQP step: the shore connection, its readiness condition "AMQP"
// and the close action run at shutdown.
#pragma once

#include <functional>

#include "internal/config/service_config.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/kdhttp/condition.h"

namespace dpx {

struct AMQPClient {
  // Absent when both the AMQP client and the multicast bridge are disabled,
  // or when the connection could not be set up; users then treat AMQP as
  // unavailable.
  kdamqp::ConnectionPtr connection;
  // Closes the connection and sets "AMQP" not ready; does nothing when there
  // is no connection. Always callable.
  std::function<void()> close;
};

// Registers "AMQP" (not ready) with the health router, creates the connection
// with the service's stop signal and task counter, its reconnection on
// `loop` (on one of the connection's own when null), sets "AMQP" ready and
// wraps the connection so that sends and receives are timed.
AMQPClient SetupAMQPClient(const async::StopSignal& stop, async::TaskCounter& tasks,
                           const config::ServiceConfig& cfg,
                           kdhttp::ReadinessConditionRegistry& readiness,
                           async::Dispatcher* loop = nullptr);

}  // namespace dpx

// Time limits and back-off of the AMQP connection.
#pragma once

#include <array>
#include <chrono>

namespace dpx::kdamqp {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDefaultSendTimeout = 5s;
inline constexpr std::chrono::milliseconds kDefaultReceiveTimeout = 0s;  // none
inline constexpr std::chrono::milliseconds kDefaultAcceptTimeout = 5s;
// Attaching a new sender or receiver link.
inline constexpr std::chrono::milliseconds kNewLinkTimeout = 5s;
// Waits of the reconnection task, in order; the last one repeats. Each is
// the centre of a wait moved a little at random (backoff.h).
inline constexpr std::array<std::chrono::milliseconds, 4> kRetryTimeouts = {500ms, 1000ms, 2000ms,
                                                                            5000ms};
// Opening the network connection and the AMQP connection.
inline constexpr std::chrono::milliseconds kDialTimeout = 5s;
inline constexpr std::chrono::milliseconds kSessionTimeout = 1s;
// Closing each link, the session and the connection.
inline constexpr std::chrono::milliseconds kCloseTimeout = 5s;
// One whole reconnection attempt after closing.
inline constexpr std::chrono::milliseconds kReconnectTimeout = 5s;
// Heartbeat: a peer that stays silent for twice this long is taken as gone.
inline constexpr std::chrono::milliseconds kIdleTimeout = 10s;
// Receivers asking for no credit get this many.
inline constexpr unsigned kDefaultCredit = 10;

}  // namespace dpx::kdamqp

// JRU telegrams by UDP multicast reach the shore wiped (needs the broker of
// scripts/artemis.sh and a network namespace with a multicast route on lo).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <proton/binary.hpp>

#include <thread>

#include "internal/jru/handler.h"
#include "internal/outbox/memory_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::jru {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;
using kdamqp::testing::Harness;

// Opens and closes a socket for each datagram, so a resend keeps nothing from the one before. A
// failed ASSERT ends only this function, and the caller's loop goes on.
void SendTo(const std::string& group, int port, const Telegram& t) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The socket address takes the port in network byte order.
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  ::sendto(fd, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST(JRUOverUDP, TelegramsOfEverySourceReachTheShoreWiped) {
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  // The process ID keeps runs apart, so messages of an earlier run do not turn up on this address.
  const std::string rsu = "jru-udp-" + std::to_string(::getpid());
  Harness shore(BrokerSettings(700ms));
  // This receive is expected to time out. It attaches the shore's receiver before the first
  // telegram is sent.
  ASSERT_FALSE(shore.conn->Receive(async::Never(), "shore", JRUAddress(rsu)).ok());
  Harness service(BrokerSettings(0ms));
  logging::ScopedCapture log;

  HandlerConfig cfg;
  cfg.RSUNumber = rsu;
  cfg.MulticastBridgeEnabled = false;
  cfg.AMQPClientEnabled = true;
  // The second source cannot be opened; the others still work.
  cfg.JRUConfig.sources = {
      {"239.192.13.1", 21301, "A"}, {"not-an-address", 1, "broken"}, {"239.192.13.2", 21302, "B"}};
  // Clears byte 3 of each message in the telegram, counted from the start of that message.
  cfg.JRUConfig.sensitive_data = {{"ids", {.byte_offset = 3, .bit_offset = 0, .size_in_bits = 8}}};
  cfg.Version = {5, 1};
  cfg.Receiver = kdudp::NewReceiver();
  // The receiver's loop has its own stop signal, apart from the one for the drainer, so the test
  // can end the handler while the loop still runs.
  async::StopSignal loop_stop;
  async::TaskCounter loop_tasks;
  cfg.Receiver->Start(loop_stop, loop_tasks);
  async::EventLoop dispatcher;
  async::StopSignal stop;
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  async::TaskCounter drainers;
  // The drainer carries telegrams from the outbox to the broker. Without it the handler would fill
  // the outbox and the shore would see nothing.
  StartDrainer(dispatcher, stop, drainers, box, service.conn, rsu);
  auto handler = StartHandler(dispatcher, service.conn, box, cfg);

  const Telegram sent =
      Concatenate(std::vector{NewSTMMessage(2, 177, 0xCAFEBABE), NewMessage(3, 10, 0xFF)});
  // The expected telegram comes from the same kind of wiper that the handler uses, so the next
  // checks make sure that it really cleared something.
  Telegram want = sent;
  ASSERT_FALSE(NewSensitiveDataWiper(cfg.JRUConfig.sensitive_data)->Wipe(want));
  ASSERT_EQ(want[3], 0);
  // The first message takes 55 bytes, so byte 3 of the second one is byte 58 of the telegram.
  ASSERT_EQ(want[55 + 3], 0);

  // Sockets are bound by the time StartHandler has set up; resend until seen.
  for (auto [group, port] : {std::pair{"239.192.13.1", 21301}, std::pair{"239.192.13.2", 21302}}) {
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!seen && std::chrono::steady_clock::now() < end) {
      // UDP does not report a lost datagram, so one is sent in each round until the shore has
      // received a telegram.
      SendTo(group, port, sent);
      auto r = shore.conn->Receive(async::Never(), "shore", JRUAddress(rsu));
      // The receive has already waited for its time-out, which also paces the resending.
      if (!r.ok()) continue;
      (void)shore.conn->AcceptMessage(async::Never(), "shore", r->message);
      auto b = proton::get<proton::binary>(r->message.amqp().body());
      EXPECT_EQ(Telegram(b.begin(), b.end()), want);
      seen = true;
    }
    EXPECT_TRUE(seen) << group;
  }
  // The broken source costs one error line and does not keep the source listed after it from
  // starting.
  EXPECT_EQ(log->Count(logging::Level::kError,
                       "failed to setup jru udp multicast listener for address not-an-address:1"),
            1);
  EXPECT_EQ(log->Count("jru multicast bridge setup aborted - multicast bridge disabled"), 1);
  // The handler stops first, so nothing new enters the outbox while the drainer is shut down.
  handler->Stop();
  stop.Cancel();
  drainers.Wait();
  // The handler takes its sockets out of the shared loop, which goes on.
  EXPECT_EQ(cfg.Receiver->SocketCount(), 0u);
  // Stopped last, so that the socket count of 0 above is the work of the handler's stop and not of
  // the loop's end.
  loop_stop.Cancel();
  loop_tasks.Wait();
}

}  // namespace
}  // namespace dpx::jru

#include <gtest/gtest.h>
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/message_builder.h"
using namespace dpx;
TEST(Smoke, SendReceive) {
  const char* url = getenv("DPX_TEST_AMQP_URL");
  if (!url) GTEST_SKIP() << "DPX_TEST_AMQP_URL unset";
  async::StopSignal stop;
  async::TaskCounter tasks;
  kdamqp::ConnectionSettings s;
  s.url = url;
  s.authentication = "SASL";
  s.credential = getenv("DPX_TEST_AMQP_USER");
  s.secret = getenv("DPX_TEST_AMQP_PASSWORD");
  auto c = kdamqp::NewAMQPConnection(stop, tasks, s);
  ASSERT_TRUE(c.ok());
  auto conn = *c;
  EXPECT_TRUE(conn->IsOperational());
  std::string addr = "pubsub/quil/toshore/1234/dpx/events.v1";
  kdamqp::ReceiverOptions ro;
  // attach receiver first via a receive with a stop that fires quickly
  async::StopSignal rs;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rs.Cancel();
  });
  auto r0 = conn->ReceiveWithOpts(rs, "test-rx", addr, ro);
  t.join();
  EXPECT_FALSE(r0.ok());
  if (!r0.ok()) std::cerr << r0.error().Message() << "\n";
  auto m = kdamqp::NewMessageBuilder()
               .WithTo(addr)
               .WithSubject(addr)
               .WithProperty("sequence", std::int64_t{7})
               .WithPayload(kdamqp::Table{{"a", proton::value(std::string("b"))}})
               .Build();
  ASSERT_TRUE(m.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto err = conn->SendWithOpts(stop, "test-tx", addr, *m, {});
  std::cerr
      << "send: " << (err ? err.Message() : "ok") << " "
      << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
      << "ms\n";
  EXPECT_FALSE(err);
  auto r = conn->ReceiveWithOpts(stop, "test-rx", addr, ro);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::cerr << r->amqp() << "\n";
  EXPECT_FALSE(conn->AcceptMessage(stop, "test-rx", *r));
  EXPECT_FALSE(conn->Close());
  stop.Cancel();
  tasks.Wait();
}

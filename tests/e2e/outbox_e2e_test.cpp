// End to end through the outbox: the real dpx_ztr binary, the simulated
// train's baseline and JRU recorder, an upload of alarm events, and a real
// broker (scripts/artemis.sh) reached through a TCP relay that the test cuts
// (the train in a tunnel). While the link is cut the service is killed with
// SIGKILL and started again: what it had accepted arrives afterwards, once,
// in order, with its numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/alarms/pam559.h"
#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/kdamqp/tcp_relay.h"
#include "pkg/kdamqp/test_util.h"
#include "tests/e2e/service_process.h"
#include "tools/simtrain/jru.h"
#include "tools/simtrain/train.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Harness;
using kdamqp::testing::Range;
using kdamqp::testing::ShoreAddress;
using kdamqp::testing::TCPRelay;
using kdamqp::testing::WaitUntil;

// The value of KEY= in an environment list.
std::string Value(const std::vector<std::string>& env, const std::string& key) {
  for (const auto& e : env) {
    if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
  }
  return "";
}

// The service without VT, reaching the shore through `relay`, its outbox in
// `dir`, then `extra`.
std::vector<std::string> TunnelEnv(const fs::path& dir, const TCPRelay& relay,
                                   const std::string& rsu, std::vector<std::string> extra) {
  std::vector<std::string> env = {
      "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
      "AMQP_URL=amqp://127.0.0.1:" + std::to_string(relay.Port()),
      "AMQP_CREDENTIAL=" + EnvVar("DPX_TEST_AMQP_USER"),
      "AMQP_SECRET=" + EnvVar("DPX_TEST_AMQP_PASSWORD"),
      "DPX_ZTR__OUTBOX__DIRECTORY=" + (dir / "outbox").string(),
  };
  for (auto& e : extra) env.push_back(std::move(e));
  return ServiceEnv(dir / "spool", std::move(env), rsu);
}

// The simulated train of baseline 5.1, sending: the baseline comes from its
// status frame, and JRU forwarding starts with it. Null when it cannot start.
std::unique_ptr<simtrain::Train> StartTrain() {
  auto definitions = ethpd::definitions::Load();
  EXPECT_TRUE(definitions.ok()) << definitions.error().Message();
  if (!definitions.ok()) return nullptr;
  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  auto train = simtrain::Train::New(definitions->at("5.1"), options);
  EXPECT_TRUE(train.ok()) << train.error().Message();
  if (!train.ok()) return nullptr;
  (*train)->Start();
  return std::move(*train);
}

TEST(OutboxEndToEnd, WhatWasAcceptedBeforeAKillInATunnelArrivesOnceAfterTheRestart) {
  if (EnvVar("DPX_TEST_AMQP_URL").empty()) {
    GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start";
  }
  const fs::path dir = fs::temp_directory_path() / ("dpx_outbox_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  const std::string rsu = std::to_string(20000 + ::getpid() % 40000);
  const std::string url = EnvVar("DPX_TEST_AMQP_URL");
  TCPRelay relay(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_TRUE(relay.ok());

  Harness shore(BrokerSettings(2s));
  ShoreAddress jru{&shore, "jru", "pubsub/quil/toshore/" + rsu + "/jru-data.v1", {}};
  ShoreAddress events{&shore, "events", "pubsub/quil/toshore/" + rsu + "/dpx/events.v1", {}};
  jru.Take(1);  // subscribed before anything is sent
  events.Take(1);
  ASSERT_TRUE(jru.seen.empty() && events.seen.empty());

  const auto env = TunnelEnv(dir, relay, rsu, {});
  auto service = StartService(env, dir / "first.log");

  auto train = StartTrain();
  ASSERT_NE(train, nullptr);
  auto recorder = [] {
    auto r = simtrain::JRURecorder::New({{"JRU_CAB1", "239.192.20.1:20001"}}, 100ms, 4242);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : nullptr;
  };

  // Before the tunnel: telegrams flow.
  auto before = recorder();
  ASSERT_NE(before, nullptr);
  before->Start();
  jru.Take(3);
  before->Stop();
  // Telegrams sent before the service knew the baseline found no listener;
  // every one after that arrived.
  jru.Take(before->SentCount());
  const std::size_t sent_before = jru.seen.size();
  ASSERT_GE(sent_before, 3u);
  ASSERT_EQ(jru.seen, Range(1, static_cast<std::int64_t>(sent_before))) << "---- dpx_ztr log ----\n"
                                                                        << service->Log();

  // In the tunnel: telegrams and an upload of three events are accepted
  // and held.
  relay.Cut();
  auto during = recorder();
  ASSERT_NE(during, nullptr);
  during->Start();
  alarms::pam559::Document d;
  d.events = {{.id = "E1", .veh = "2405", .gts = "2024-05-01T12:30:45.100"},
              {.id = "E2", .veh = "2405", .st = "0", .gts = "2024-05-01T12:30:46.100"},
              {.id = "E3", .veh = "2406", .gts = "2024-05-01T12:30:47.100"}};
  httplib::Client http("127.0.0.1", std::stoi(Value(env, "DPX_ZTR__EVENTS__LISTEN_PORT")));
  http.set_read_timeout(10, 0);
  auto res = http.Put(
      "/v1/ztrpriorityalarms",
      httplib::MultipartFormDataItems{{"file", alarms::pam559::Gzip(alarms::pam559::XML(d)),
                                       "pam559_1.gz", "application/gzip"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return during->SentCount() >= 20; }, 30000ms));
  during->Stop();
  const std::size_t sent_during = during->SentCount();
  // The service's outbox holds them all (its /infoz shows the backlog) ...
  const int port = std::stoi(Value(env, "DPX_ZTR__EVENTS__LISTEN_PORT"));
  httplib::Client info("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = info.Get("/infoz");
        if (!r) return false;
        const auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.contains("outbox") && j["outbox"]["shore_jru"]["messages"] == sent_during &&
               j["outbox"]["shore_events"]["messages"] == 3;
      },
      30000ms))
      << info.Get("/infoz")->body;
  // ... and has had longer than its sync interval (1 s) to keep them.
  std::this_thread::sleep_for(1500ms);
  service.reset();  // SIGKILL

  // Out of the tunnel, started again: the held messages arrive with their
  // numbers, after the ones before the tunnel and in order.
  relay.Open();
  service = StartService(env, dir / "second.log");
  jru.Take(sent_before + sent_during);
  events.Take(3);
  EXPECT_EQ(jru.seen, Range(1, static_cast<std::int64_t>(sent_before + sent_during)));
  EXPECT_EQ(events.seen, Range(1, 3));
  // Nothing twice.
  jru.Take(jru.seen.size() + 1);
  events.Take(4);
  EXPECT_EQ(jru.seen.size(), sent_before + sent_during);
  EXPECT_EQ(events.seen.size(), 3u);
  train->Stop();
  EXPECT_EQ(service->Terminate(60s), 0);
  if (HasFailure()) std::cerr << "---- dpx_ztr log ----\n" << service->Log();
  fs::remove_all(dir);
}

// The figure of one outbox_dropped_total series on the metrics page, or -1.
double DroppedFull(const std::string& page, const std::string& stream) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("outbox_dropped_total{", 0) == 0 &&
        line.find("stream=\"" + stream + "\"") != std::string::npos &&
        line.find("reason=\"full\"") != std::string::npos) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return -1;
}

// A train that starts in a tunnel with a store it cannot read and a small
// budget: the store is moved aside and replaced, the outbox keeps the newest
// telegrams within its budget on disk and counts the ones it dropped, and
// after the tunnel the shore gets exactly the kept ones, in order.
TEST(OutboxEndToEnd, ACorruptStoreIsMovedAsideAndAFloodedSmallOutboxKeepsTheNewest) {
  if (EnvVar("DPX_TEST_AMQP_URL").empty()) {
    GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start";
  }
  const fs::path dir =
      fs::temp_directory_path() / ("dpx_outbox_flood_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  fs::create_directories(dir / "outbox");
  {
    std::ofstream garbage(dir / "outbox" / "outbox.db", std::ios::binary);
    for (int i = 0; i < 4096; ++i) garbage << static_cast<char>((i * 131 + 7) % 251);
  }
  const std::string rsu = std::to_string(20000 + (::getpid() + 7) % 40000);
  const std::string url = EnvVar("DPX_TEST_AMQP_URL");
  TCPRelay relay(std::stoi(url.substr(url.rfind(':') + 1)));
  ASSERT_TRUE(relay.ok());
  relay.Cut();  // in the tunnel from the start

  Harness shore(BrokerSettings(2s));
  ShoreAddress jru{&shore, "jru", "pubsub/quil/toshore/" + rsu + "/jru-data.v1", {}};
  jru.Take(1);  // subscribed before anything is sent
  ASSERT_TRUE(jru.seen.empty());

  const auto env = TunnelEnv(dir, relay, rsu, {"DPX_ZTR__OUTBOX__MAX_SIZE_MB=1"});
  auto service = StartService(env, dir / "service.log");

  auto train = StartTrain();
  ASSERT_NE(train, nullptr);

  // The flood: telegrams far beyond what 1 MiB holds, until the outbox
  // counts drops.
  auto recorder = simtrain::JRURecorder::New({{"JRU_CAB1", "239.192.20.1:20001"}}, 1ms, 4242);
  ASSERT_TRUE(recorder.ok());
  (*recorder)->Start();
  httplib::Client metrics("127.0.0.1", std::stoi(Value(env, "DPX_ZTR__METRICS__PROMETHEUS__PORT")));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = metrics.Get("/metrics");
        return r && DroppedFull(r->body, "shore_jru") > 0;
      },
      120000ms))
      << "---- dpx_ztr log ----\n"
      << service->Log();
  (*recorder)->Stop();
  train->Stop();

  // The unreadable store was kept aside, under a name with the time, and
  // said so.
  bool kept_aside = false;
  std::uintmax_t on_disk = 0;
  for (const auto& f : fs::directory_iterator(dir / "outbox")) {
    const std::string name = f.path().filename().string();
    if (name.rfind("outbox.db.corrupt-", 0) == 0) {
      kept_aside = kept_aside || name.find("-wal") == std::string::npos;
    } else if (f.is_regular_file()) {
      on_disk += f.file_size();
    }
  }
  EXPECT_TRUE(kept_aside);
  {
    // One error line names the store that was moved aside.
    const std::string db = (dir / "outbox" / "outbox.db").string();
    std::istringstream lines(service->Log());
    bool said = false;
    for (std::string line; std::getline(lines, line);) {
      said =
          said || (line.find(db) != std::string::npos && line.find("error") != std::string::npos);
    }
    EXPECT_TRUE(said);
  }
  // The store in use stays within its budget.
  EXPECT_LE(on_disk, 1u << 20);

  // Out of the tunnel: the shore gets what was kept, the newest, once each
  // and in order; with the drops counted, nothing is missing.
  relay.Open();
  ASSERT_TRUE(WaitUntil(
      [&] {
        jru.Take(1);
        return !jru.seen.empty();
      },
      60000ms));
  jru.Take(std::numeric_limits<std::size_t>::max());  // until the shore is quiet
  const auto kept = static_cast<std::int64_t>(jru.seen.size());
  ASSERT_GT(kept, 100);
  const std::int64_t newest = jru.seen.back();
  EXPECT_EQ(jru.seen, Range(newest - kept + 1, newest));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = metrics.Get("/metrics");
        return r && DroppedFull(r->body, "shore_jru") == static_cast<double>(newest - kept);
      },
      15000ms))
      << "newest " << newest << ", kept " << kept << "\n"
      << metrics.Get("/metrics")->body;
  EXPECT_EQ(service->Terminate(60s), 0);
  if (HasFailure()) std::cerr << "---- dpx_ztr log ----\n" << service->Log();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dpx::e2e

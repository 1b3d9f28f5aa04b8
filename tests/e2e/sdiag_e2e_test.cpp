// End to end: the real dpx_ztr binary with the committed local configuration
// against the local SDiag (tools/sdiagsim) and the local VT (tools/vtsink).
// Runs inside the private network namespace of the multicast tests.
//
// Checked: the service creates its vargroup, then sends counters (VT type 2)
// and open events (VT type 4) at their intervals with consecutive sequence
// numbers; it survives SDiag going away and coming back; the spool file shows
// the SDiag request traces; SIGTERM ends it with status 0, also while SDiag
// holds a request without answering.
#include <poll.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/service_process.h"
#include "tools/sdiagsim/sim.h"
#include "tools/vtsink/sink.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kCountersPath[] = "/v2/trainsystemsmonitoringdataperformancecounters";
constexpr char kOpenEventsPath[] = "/v1/trainsystemsmonitoringdataopenevents";

std::vector<nlohmann::json> DocumentsOn(const vtsink::Sink& sink, const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& d : sink.Documents()) {
    if (d.path == path) out.push_back(nlohmann::json::parse(d.body));
  }
  return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class SDiagEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dpx_sdiag_e2e_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "spool");
  }
  void TearDown() override {
    if (HasFailure() && service_) {
      std::cerr << "---- dpx_ztr log ----\n" << service_->Log() << "---------------------\n";
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SDiagEndToEnd, CountersAndOpenEventsReachVT) {
  vtsink::Sink sink({});
  auto vt_port = sink.Start();
  ASSERT_TRUE(vt_port.ok()) << vt_port.error().Message();
  sdiagsim::Options options;
  options.port = FreeTCPPort();
  auto sim = std::make_unique<sdiagsim::Simulator>(options);
  ASSERT_TRUE(sim->Start().ok());
  sim->SetOpenEvents("HMI1", {{"E1", "2", "CAB1", "2024-03-07T04:06:07"},
                              {"INT_9", "1", "CAB1", "2024-03-07T04:06:07"}});
  sim->SetOpenEvents("HMI2", {{"E2", "1", "U12_X", "2024-03-07T04:06:07"},
                              {"E3", "3", "CAB2", "2024-03-07T04:06:08"}});

  std::vector<std::string> env = {
      "QUIL_RSU_TYPE=ZTR",
      "QUIL_RSU_NR=4711",
      "PATH=/usr/bin:/bin",
      "DPX_ZTR__VT__PORT=" + std::to_string(*vt_port),
      "DPX_ZTR__SDIAG__PORT=" + std::to_string(options.port),
      "DPX_ZTR__COUNTERS__SDIAG_INTERVAL=1s",
      "DPX_ZTR__OPEN_EVENTS__SDIAG_OPENEVENT_INTERVAL=1s",
      "DPX_ZTR__MEASUREMENTS__ETHPD_INTERVAL=1s",
      "DPX_ZTR__CHAINMONITORING__FLUSH_INTERVAL=500ms",
      "DPX_ZTR__EVENTS__LISTEN_PORT=" + std::to_string(FreeTCPPort()),
      "DPX_ZTR__METRICS__PROMETHEUS__PORT=" + std::to_string(FreeTCPPort()),
      "DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY=" + (dir_ / "spool").string(),
      "DPX_ZTR__FEATURES__AMQP_CLIENT_DISABLED=true",
  };
  service_ = StartService(env, dir_ / "dpx_ztr.log");

  // The vargroup is created from the counters enumeration file, then the
  // counters arrive.
  ASSERT_TRUE(WaitFor([&] { return sim->HasVargroup("dpx_ztr_counters"); }, 60s));
  EXPECT_EQ(sim->CountRequests(sdiagsim::Endpoint::kCreate), 1u);
  ASSERT_TRUE(WaitFor([&] { return DocumentsOn(sink, kCountersPath).size() >= 2; }, 60s));
  ASSERT_TRUE(WaitFor([&] { return DocumentsOn(sink, kOpenEventsPath).size() >= 2; }, 60s));

  auto counters = DocumentsOn(sink, kCountersPath);
  for (std::size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i]["header"]["messageType"],
              "TrainSystemsMonitoringDataPerformanceCounters");
    EXPECT_EQ(counters[i]["header"]["sequenceNumber"], i + 1);
    const auto& payload = counters[i]["trainSystemsMonitoringDataPerformanceCounters"];
    EXPECT_EQ(payload["device"]["deviceName"], "SDIAG");
    ASSERT_EQ(payload["counters"].size(), 1u);
    EXPECT_EQ(payload["counters"][0]["counterName"], "odometer");
  }
  auto open = DocumentsOn(sink, kOpenEventsPath);
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_EQ(open[i]["header"]["messageType"], "TrainSystemsMonitoringDataOpenEvents");
    EXPECT_EQ(open[i]["header"]["sequenceNumber"], i + 1);
    const auto& device = open[i]["trainSystemsMonitoringDataOpenEvents"]["device"];
    EXPECT_EQ(device["deviceName"], "HMI,SDIAG");
    std::vector<std::string> codes;
    for (const auto& e : device["activeEvents"]) codes.push_back(e["eventCode"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"E1_CAB1", "E3_CAB2"}));
  }

  // SDiag goes away: the cycles fail and are logged, the service runs on;
  // SDiag comes back (it kept the vargroup): both kinds flow again.
  const long rss_before = service_->RSSKiB();
  sim->Stop();
  const auto sent_before = sink.Documents().size();
  ASSERT_TRUE(WaitFor(
      [&] {
        return service_->Log().find("Failed to complete periodic task counters") !=
               std::string::npos;
      },
      30s));
  ASSERT_TRUE(service_->Running());
  sim = std::make_unique<sdiagsim::Simulator>(options);
  ASSERT_TRUE(sim->Start().ok());
  sim->AddVargroup("dpx_ztr_counters", {"odometer"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return DocumentsOn(sink, kCountersPath).size() > counters.size() &&
               DocumentsOn(sink, kOpenEventsPath).size() > open.size() &&
               sink.Documents().size() > sent_before;
      },
      60s));
  EXPECT_LT(service_->RSSKiB(), rss_before + 16 * 1024) << "memory grew while SDiag was away";

  EXPECT_EQ(service_->Terminate(15s), 0) << "an orderly shutdown ends with status 0";
  std::ifstream spool(dir_ / "spool" / "dpx_ztr.txt");
  std::stringstream spooled;
  spooled << spool.rdbuf();
  EXPECT_NE(spooled.str().find("ToRS_SDiag_sdiag_vargroups_dpx_ztr_counters_2xx"),
            std::string::npos)
      << spooled.str();
  EXPECT_NE(spooled.str().find("ToRS_SDiag_sdiag_openevents_2xx"), std::string::npos)
      << spooled.str();
}

// An SDiag that takes connections and never answers: a listening socket
// whose connections the kernel completes and nobody ever reads.
class SilentSDiag {
 public:
  SilentSDiag() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 16) == 0;
    socklen_t len = sizeof addr;
    ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentSDiag() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // True once a client has connected (its connection waits to be accepted).
  bool WaitForClient(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The vargroup manager's request to a silent SDiag is cut short by SIGTERM:
// the service does not wait for SDiag's time limit before it ends.
TEST_F(SDiagEndToEnd, ShutdownIsNotHeldUpByASilentSDiag) {
  SilentSDiag sdiag;
  ASSERT_TRUE(sdiag.ok());
  auto env = ServiceEnv(dir_ / "spool", {"DPX_ZTR__FEATURES__AMQP_CLIENT_DISABLED=true",
                                         "DPX_ZTR__FEATURES__VT_CLIENT_DISABLED=true"});
  for (auto& e : env) {
    if (e.rfind("DPX_ZTR__SDIAG__PORT=", 0) == 0)
      e = "DPX_ZTR__SDIAG__PORT=" + std::to_string(sdiag.port());
  }
  service_ = StartService(env, dir_ / "dpx_ztr.log");
  ASSERT_TRUE(sdiag.WaitForClient(60s)) << "the vargroup manager never asked SDiag";
  ASSERT_TRUE(service_->Running());

  EXPECT_EQ(service_->Terminate(2s), 0) << "no orderly end within 2 s";
  EXPECT_NE(service_->Log().find("dpx_ztr service shutdown"), std::string::npos);
}

}  // namespace
}  // namespace dpx::e2e

// End to end: the real dpx_ztr binary, with the committed local configuration,
// receives the frames of the simulated train by multicast and sends
// measurement documents to the local VT. Runs inside the private network
// namespace of the multicast tests.
//
// Checked on what VT received: documents every ethpd_interval with
// consecutive sequence numbers; the device's software configuration is the
// simulated baseline; every measurement's data is a payload the train sent
// on the address named by measurementSetType (ERTMS driver bytes zeroed); no
// frame is sent twice without a newer copy in between, and a frame that stops
// arriving is not sent again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/vantor/pseudotime/pseudotime.h"
#include "tests/e2e/service_process.h"
#include "tools/simtrain/train.h"
#include "tools/vtsink/sink.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr char kBaseline[] = "5.1";
constexpr std::chrono::milliseconds kInterval = 1s;
constexpr char kPausedFrame[] = "ETH_A1_BCU_A1_INFO_M";

std::optional<Bytes> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if ((v[k] = value(c)) < 0 || pad > 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

struct SentFrame {
  std::string name;
  std::set<Bytes> payloads;  // as the service should store them
  std::vector<std::chrono::system_clock::time_point> times;
};

class MeasurementsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dpx_e2e_" + std::to_string(::getpid()));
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

TEST_F(MeasurementsEndToEnd, DocumentsCarryTheTrainsFrames) {
  auto definitions = ethpd::definitions::Load();
  ASSERT_TRUE(definitions.ok()) << definitions.error().Message();
  auto baseline = definitions->find(kBaseline);
  ASSERT_NE(baseline, definitions->end());
  const ethpd::model::Frames& frames = baseline->second;
  ASSERT_TRUE(frames.count(kPausedFrame));

  // VT.
  vtsink::Sink sink({});
  auto vt_port = sink.Start();
  ASSERT_TRUE(vt_port.ok()) << vt_port.error().Message();

  // The train, remembering every payload per address.
  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  auto train = simtrain::Train::New(frames, options);
  ASSERT_TRUE(train.ok()) << train.error().Message();
  std::mutex mu;
  std::map<std::string, SentFrame> sent;  // by address
  (*train)->SetOnSent([&](const simtrain::Sent& s) {
    Bytes payload(s.payload.begin(), s.payload.end());
    const std::string& name = s.frame->name;
    if (std::string_view(name).ends_with("_ERTMS_INFO_M")) {
      std::fill(payload.begin() + 48, payload.begin() + 64, 0);  // the service blanks the driver
    }
    std::lock_guard lock(mu);
    auto& f = sent[s.frame->address];
    f.name = name;
    f.payloads.insert(std::move(payload));
    f.times.push_back(s.at);
  });

  // The service, with the committed local configuration and test ports.
  const std::vector<std::string> env =
      ServiceEnv(dir_ / "spool", {
                                     "DPX_ZTR__VT__PORT=" + std::to_string(*vt_port),
                                     "DPX_ZTR__MEASUREMENTS__ETHPD_INTERVAL=1s",
                                     "DPX_ZTR__CHAINMONITORING__FLUSH_INTERVAL=500ms",
                                 });
  service_ = StartService(env, dir_ / "dpx_ztr.log");
  (*train)->Start();

  // Let a few documents arrive, then silence one frame.
  ASSERT_TRUE(sink.WaitFor(3, 30s)) << "no measurement documents reached VT";
  (*train)->Pause(kPausedFrame);
  const auto paused_at = std::chrono::system_clock::now();
  ASSERT_TRUE(sink.WaitFor(8, 30s));
  (*train)->Stop();
  EXPECT_EQ(service_->Terminate(15s), 0) << "an orderly shutdown ends with status 0";

  // The train mode of the APS frame reached the chain-monitoring spool file.
  std::ifstream spool(dir_ / "spool" / "dpx_ztr.txt");
  std::stringstream spooled;
  spooled << spool.rdbuf();
  EXPECT_NE(spooled.str().find("multi,gauge FromRS_HMI_CAB2,trainmode "), std::string::npos)
      << spooled.str();
  EXPECT_NE(spooled.str().find("multi,string FromRS_HMI_CAB2,trainmodedescription "),
            std::string::npos)
      << spooled.str();

  std::vector<nlohmann::json> docs;
  std::vector<std::chrono::system_clock::time_point> arrived;
  for (const auto& d : sink.Documents()) {
    if (d.path != "/v2/trainsystemsmonitoringdatameasurements") continue;
    docs.push_back(nlohmann::json::parse(d.body));
    arrived.push_back(d.received);
  }
  ASSERT_GE(docs.size(), 8U);

  std::lock_guard lock(mu);
  std::map<std::string, std::string> last_time;  // address -> measurementDatetime seen last
  std::map<std::string, Bytes> last_data;
  std::set<std::string> seen;
  int paused_frame_documents = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& header = docs[i]["header"];
    EXPECT_EQ(header["messageType"], "TrainSystemsMonitoringDataMeasurements");
    EXPECT_EQ(header["rollingStockNumber"], "4711");
    EXPECT_EQ(header["sequenceNumber"], i + 1) << "sequence numbers are consecutive from 1";
    if (i > 0) {
      const auto gap = arrived[i] - arrived[i - 1];
      EXPECT_GT(gap, kInterval / 2) << "document " << i + 1;
      EXPECT_LT(gap, kInterval * 3 / 2) << "document " << i + 1;
    }
    std::set<std::string> in_doc;
    for (const auto& m : docs[i]["trainSystemsMonitoringDataMeasurements"]) {
      const std::string address = m["measurementSetType"];
      EXPECT_EQ(m["device"]["deviceName"], "DPX_ZTR");
      EXPECT_EQ(m["device"]["softwareConfiguration"], kBaseline);
      ASSERT_TRUE(sent.count(address)) << "no frame was sent on " << address;
      EXPECT_TRUE(in_doc.insert(address).second) << address << " twice in one document";
      auto data = DecodeBase64(m["data"].get<std::string>());
      ASSERT_TRUE(data) << m["data"];
      EXPECT_TRUE(sent[address].payloads.count(*data))
          << sent[address].name << ": document " << i + 1 << " carries bytes the train never sent";
      const std::string when = m["measurementDatetime"];
      if (last_time.count(address)) {
        // A frame comes again only as a newer copy.
        EXPECT_GT(when, last_time[address]) << sent[address].name << " repeated";
      }
      last_time[address] = when;
      last_data[address] = *data;
      seen.insert(address);
      if (sent[address].name == kPausedFrame) {
        ++paused_frame_documents;
        // A copy goes into the one document filled while it arrived, and the
        // frame is not sent again after it stopped arriving: the document
        // comes at most one interval (and a margin) after the service took
        // the copy. Measured from the service's own reception, so that a
        // copy it read late from its socket on a busy machine, after the
        // pause, is no fault.
        auto taken = vantor::pseudotime::PseudoIso8601Time::Parse(when);
        ASSERT_TRUE(taken.ok()) << when;
        EXPECT_LT(arrived[i], taken->Time() + kInterval + kInterval / 2)
            << kPausedFrame << " sent again after it stopped arriving";
        // Copies read after the pause were sent before it and waited in
        // the socket: never long.
        EXPECT_LT(taken->Time(), paused_at + 5 * kInterval) << kPausedFrame << " kept arriving";
      }
    }
  }
  // The silenced frame did travel before it stopped (every document carried it).
  EXPECT_GE(paused_frame_documents, 3);
  // Every frame of the baseline reached VT at least once.
  EXPECT_EQ(seen.size(), frames.size());
  for (const auto& [address, f] : sent) EXPECT_TRUE(seen.count(address)) << f.name;
}

// The committed local configuration without its `enumerations` section.
std::string WithoutEnumerations(const fs::path& dir) {
  std::ifstream in(std::string(DPX_SOURCE_DIR) + "/configs/local.yml");
  const fs::path out_path = dir / "no-enumerations.yml";
  std::ofstream out(out_path);
  bool skipping = false;
  for (std::string line; std::getline(in, line);) {
    const bool top_level = !line.empty() && line[0] != ' ' && line[0] != '#';
    if (top_level) skipping = line.starts_with("enumerations:");
    if (!skipping) out << line << "\n";
  }
  return out_path.string();
}

TEST_F(MeasurementsEndToEnd, BaselineWithoutEnumerationsEndsTheServiceInOrder) {
  auto definitions = ethpd::definitions::Load();
  ASSERT_TRUE(definitions.ok()) << definitions.error().Message();
  const ethpd::model::Frames& frames = definitions->at(kBaseline);
  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  auto train = simtrain::Train::New(frames, options);
  ASSERT_TRUE(train.ok()) << train.error().Message();

  const std::vector<std::string> env =
      ServiceEnv(dir_ / "spool", {
                                     "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
                                     "DPX_ZTR__CHAINMONITORING__FLUSH_INTERVAL=100ms",
                                 });
  service_ = StartService(env, dir_ / "dpx_ztr.log", WithoutEnumerations(dir_));
  (*train)->Start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service_->Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  (*train)->Stop();
  ASSERT_FALSE(service_->Running()) << "the service did not end by itself";
  EXPECT_EQ(service_->Terminate(1s), 0) << "a failed measurement start-up is an orderly end";
  const std::string log = service_->Log();
  EXPECT_NE(log.find("Received initial ETH_A2_PLC_OBITP_STS_M frame containing baseline version "
                     "5.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"failed to setup measurements\""), std::string::npos) << log;
  EXPECT_NE(log.find("no enumerations loaded for baseline version 5.1"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"dpx_ztr service shutdown\""), std::string::npos) << log;
}

}  // namespace
}  // namespace dpx::e2e

namespace dpx::e2e {
namespace {

// A measurement start-up that fails half way (one frame's socket cannot be
// opened, the others already receive) while the train floods the service:
// the service ends in order, by itself or on SIGTERM, within a bound.
TEST_F(MeasurementsEndToEnd, APartlyFailedStartUpUnderAFloodEndsInOrder) {
  auto definitions = ethpd::definitions::Load();
  ASSERT_TRUE(definitions.ok()) << definitions.error().Message();
  const ethpd::model::Frames& frames = definitions->at(kBaseline);

  // Another program holds one frame's group and port without sharing it.
  const ethpd::model::Frame& blocked = frames.at(kPausedFrame);
  auto blocked_at = simtrain::ParseAddress(blocked.address);
  ASSERT_TRUE(blocked_at.ok());
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&*blocked_at), sizeof *blocked_at), 0);

  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  options.rate = 50.0;
  auto train = simtrain::Train::New(frames, options);
  ASSERT_TRUE(train.ok()) << train.error().Message();

  const std::vector<std::string> env =
      ServiceEnv(dir_ / "spool", {
                                     "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
                                 });
  service_ = StartService(env, dir_ / "dpx_ztr.log");
  (*train)->Start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service_->Running() && std::chrono::steady_clock::now() < deadline &&
         service_->Log().find("failed to setup measurements") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  const int status = service_->Terminate(10s);
  (*train)->Stop();
  ::close(holder);
  EXPECT_EQ(status, 0) << "the service did not end in order within 10 s";
  EXPECT_GT((*train)->SentCount(), 1000u);
  const std::string log = service_->Log();
  EXPECT_NE(log.find("Could not start UDP listener for frame " + std::string(kPausedFrame)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"failed to setup measurements\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"dpx_ztr service shutdown\""), std::string::npos) << log;
}

}  // namespace
}  // namespace dpx::e2e

namespace dpx::e2e {
namespace {

// One status frame naming a baseline that has no definitions ends the
// service in order (status 0); the error names who sent it.
TEST_F(MeasurementsEndToEnd, AStatusFrameOfAnUnknownBaselineIsLoggedWithItsSender) {
  const std::vector<std::string> env =
      ServiceEnv(dir_ / "spool", {
                                     "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
                                 });
  service_ = StartService(env, dir_ / "dpx_ztr.log");

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t len = sizeof from;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  auto to = simtrain::ParseAddress("239.34.0.70:12070");
  ASSERT_TRUE(to.ok());
  Bytes status(128, 0);
  status[88] = 4;
  status[89] = 9;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service_->Running() && std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, status.data(), status.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
             sizeof *to);
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  ASSERT_FALSE(service_->Running()) << "the service did not end by itself";
  EXPECT_EQ(service_->Terminate(1s), 0);
  const std::string log = service_->Log();
  const std::string sender = "127.0.0.1:" + std::to_string(ntohs(from.sin_port));
  const auto failed = log.find("msg=\"failed to setup measurements\"");
  ASSERT_NE(failed, std::string::npos) << log;
  const std::string line = log.substr(failed, log.find('\n', failed) - failed);
  EXPECT_NE(line.find("definitions do not exist for version 4.9"), std::string::npos) << line;
  EXPECT_NE(line.find("sender=" + sender), std::string::npos) << line;
}

}  // namespace
}  // namespace dpx::e2e

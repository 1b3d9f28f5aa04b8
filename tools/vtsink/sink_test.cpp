/*
 * Exercises the sink end to end: most tests start their own instance, send it real HTTP requests
 * over loopback on the port that Start returns, then check the status codes and what was recorded.
 * Recorded documents are read back through Documents or from the JSON lines file, after WaitFor
 * has confirmed the expected count. The summary formatter is tested directly on a hand-built
 * Document, without a server.
 */
#include "tools/vtsink/sink.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace dpx::vtsink {
namespace {

using namespace std::chrono_literals;

TEST(Sink, AcceptsDocumentsOnTheFourPathsWith204) {
  Sink sink({});
  auto port = sink.Start();
  ASSERT_TRUE(port.ok()) << port.error().Message();
  httplib::Client client("127.0.0.1", *port);
  for (const auto& path : kPaths) {
    auto res = client.Put(path, R"({"header":{"sequenceNumber":1}})", "application/json");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 204) << path;
  }
  ASSERT_TRUE(sink.WaitFor(4, 1s));
  auto docs = sink.Documents();
  ASSERT_EQ(docs.size(), 4U);
  // The client sends one request at a time, so arrival order must match kPaths order.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].path, kPaths[i]);
    EXPECT_EQ(docs[i].body, R"({"header":{"sequenceNumber":1}})");
  }
}

TEST(Sink, RefusesWhatVtWouldNotTake) {
  Sink sink({});
  auto port = sink.Start();
  ASSERT_TRUE(port.ok());
  httplib::Client client("127.0.0.1", *port);
  auto unknown = client.Put("/v2/other", "{}", "application/json");
  // The result is true once any HTTP response arrives, so a 404 passes here and only a transport
  // failure stops the test.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto get = client.Get(kPaths[0]);
  ASSERT_TRUE(get);
  // Only acceptance is ruled out; the exact refusal code is left open.
  EXPECT_NE(get->status, 204);
  auto broken = client.Put(kPaths[0], "{not json", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_TRUE(sink.Documents().empty());
}

TEST(Sink, PlaysAFailingVtOnRequest) {
  Sink sink({});
  auto port = sink.Start();
  ASSERT_TRUE(port.ok());
  sink.SetStatus(500);
  httplib::Client client("127.0.0.1", *port);
  auto res = client.Put(kPaths[1], "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(Sink, WritesOneJsonLinePerDocumentToTheFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vtsink_test_" + std::to_string(::getpid()) + ".jsonl");
  // A process id can be reused, so a leftover file could otherwise add extra lines to the count.
  std::filesystem::remove(path);
  {
    // The inner scope destroys the sink before the file is read back.
    Options options;
    options.file = path.string();
    Sink sink(options);
    auto port = sink.Start();
    ASSERT_TRUE(port.ok());
    httplib::Client client("127.0.0.1", *port);
    ASSERT_TRUE(client.Put(kPaths[3], R"({"a":"<x>"})", "application/json"));
    ASSERT_TRUE(client.Put(kPaths[0], R"([1,2])", "application/json"));
    ASSERT_TRUE(sink.WaitFor(2, 1s));
  }
  std::ifstream in(path);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0]["path"], kPaths[3]);
  EXPECT_EQ(lines[0]["document"]["a"], "<x>");
  // The body is embedded as JSON rather than as a quoted string, and a top-level array is accepted
  // too.
  EXPECT_EQ(lines[1]["document"], nlohmann::json::parse("[1,2]"));
  EXPECT_TRUE(lines[1]["received"].is_string());
}

TEST(Sink, SummaryNamesKindSequenceAndItems) {
  // The default time_point is the epoch, hence the 1970 timestamp. The empty second measurement
  // still counts, giving items=2, while software=5.1 comes from the first.
  Document doc{kPaths[0],
               R"({"header":{"sequenceNumber":12,"rollingStockNumber":"4711"},)"
               R"("trainSystemsMonitoringDataMeasurements":[{"device":{"deviceName":"D",)"
               R"("softwareConfiguration":"5.1"}},{}]})",
               std::chrono::system_clock::time_point{}};
  EXPECT_EQ(SummaryLine(doc),
            "1970-01-01T00:00:00.000Z trainsystemsmonitoringdatameasurements seq=12 rsn=4711 "
            "items=2 software=5.1 (" +
                std::to_string(doc.body.size()) + " bytes)");
}

TEST(Sink, WaitForTimesOut) {
  Sink sink({});
  ASSERT_TRUE(sink.Start().ok());
  EXPECT_FALSE(sink.WaitFor(1, 20ms));
}

}  // namespace
}  // namespace dpx::vtsink

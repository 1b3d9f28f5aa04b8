// The alarm service's decompression and checks, the forwarding rules and the
// two documents an event becomes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/timestamp.hpp>

#include "internal/alarms/alarms.h"
#include "internal/alarms/handler.h"
#include "internal/alarms/pam559.h"
#include "internal/alarms/service.h"
#include "pkg/logging/capture.h"

namespace dpx::alarms {
namespace {

using namespace std::chrono_literals;

// Events get the ids E0, E1 and so on. The remaining fields keep their defaults, including a
// schema version that the service accepts.
pam559::Document Doc(int events = 1) {
  pam559::Document d;
  for (int i = 0; i < events; ++i) {
    d.events.push_back(
        {.id = "E" + std::to_string(i), .veh = "2405", .gts = "2024-05-01T12:30:45.123"});
  }
  return d;
}

// The files the tools write must stay well-formed whatever the values hold.
TEST(XMLEscapeTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain 12:30", "plain 12:30"},
      {"a&b", "a&amp;b"},
      {"<Evt>", "&lt;Evt&gt;"},
      {R"(say "hi")", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is escaped again, not kept
      {"it's", "it's"},        // attribute values are always in double quotes
  };
  for (const auto& c : cases) EXPECT_EQ(pam559::XMLEscape(c.in), c.want) << c.in;
}

// Separates the two ways a file can fail: ErrNotGzip when no gzip header can be read, and
// ErrBadDocument when the header is fine but what follows is not.
TEST(DecodeCompressedTest, Cases) {
  const std::string xml = pam559::XML(Doc(2));
  const std::string gz = pam559::Gzip(xml);
  // The cut falls inside the document, so the decoder has to carry on parsing across the border
  // between two gzip members.
  const std::string half = xml.substr(0, xml.size() / 2);
  struct Case {
    const char* name;
    std::string file;
    const errors::Error* want;  // nullptr: accepted
  };
  // A gzip header takes at least 10 bytes, so 5 bytes cannot hold one. The corrupted case keeps 12
  // bytes, enough to get past the header, and spoils the compressed data behind it.
  const std::vector<Case> cases = {
      {"a document", gz, nullptr},
      {"members concatenated form one stream",
       pam559::Gzip(half) + pam559::Gzip(xml.substr(half.size())), nullptr},
      {"bytes after the document are never decompressed", gz + "garbage that is no gzip", nullptr},
      {"plain XML is not gzip", xml, &ErrNotGzip},
      {"empty file", "", &ErrNotGzip},
      {"a gzip header cut short", gz.substr(0, 5), &ErrNotGzip},
      {"truncated in the middle", gz.substr(0, gz.size() / 2), &ErrBadDocument},
      {"a corrupted deflate stream", gz.substr(0, 12) + std::string(40, '\xff'), &ErrBadDocument},
      {"gzip of something that is not XML", pam559::Gzip("not xml at all"), &ErrBadDocument},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeCompressed(tc.file, {});
    if (tc.want == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Both events must be there; a decoder that stopped after the first gzip member would not
      // get this far.
      EXPECT_EQ(got->History.Evt.size(), 2u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*tc.want)) << got.error().Message();
    }
  }
}

// Raises the limits one at a time, so that each refusal has its own cause. The 6 MiB document
// breaks the default size limit, the 2 MiB one then breaks the ratio, and with both limits raised
// it passes.
TEST(DecodeCompressedTest, SizeAndRatioLimits) {
  // Character data inside the root: well-formed until the limit stops it.
  const std::string big = "<a schemaVer=\"00.02\">" + std::string(6u << 20, ' ') + "</a>";
  UploadLimits limits;
  // The message is checked as well as the kind, because both limits may report the same
  // ErrBadDocument.
  auto got = DecodeCompressed(pam559::Gzip(big), limits);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrBadDocument));
  EXPECT_NE(got.error().Message().find("exceeds"), std::string::npos) << got.error().Message();

  // 2 MiB of blanks compress far beyond 1:200.
  limits.max_decompressed_bytes = 8u << 20;
  const std::string mid = "<a schemaVer=\"00.02\">" + std::string(2u << 20, ' ') + "</a>";
  got = DecodeCompressed(pam559::Gzip(mid), limits);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("compression ratio"), std::string::npos);

  // About a million to one, far above the roughly 1032 to one that deflate can reach, so the ratio
  // no longer matters.
  limits.max_ratio = 1u << 20;
  EXPECT_TRUE(DecodeCompressed(pam559::Gzip(mid), limits).ok());
}

// Sends each upload once and checks the exact answer, then repeats the bad ones to see that the
// log stays quiet. Each refusal must also count as ErrBadFileContent, whatever its message.
TEST(AlarmServiceTest, RejectionsAndQueueing) {
  auto queue = std::make_shared<AlarmQueue>(10);
  auto service = NewAlarmService(queue);
  // Differs from an accepted document in the schema version alone, so nothing else can cause the
  // refusal.
  auto v1 = Doc();
  v1.schemaVer = "00.01";
  struct Case {
    const char* name;
    std::string filename;
    std::string file;
    std::string want;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"upper-case name accepted", "PAM559_20240501.XML.GZ", pam559::Gzip(pam559::XML(Doc())), ""},
      {"wrong name", "pam559_x.xml", pam559::Gzip(pam559::XML(Doc())),
       "bad file: unexpected filename, pam559_x.xml doesn't match pam559_*.gz"},
      {"name checked in lower case", "Other.GZ", "",
       "bad file: unexpected filename, other.gz "
       "doesn't match pam559_*.gz"},
      {"not compressed", "pam559_a.gz", pam559::XML(Doc()),
       "bad file: unable to process file content"},
      {"not XML", "pam559_a.gz", pam559::Gzip("{}"), "bad file: unable to process xml content"},
      {"schema version", "pam559_a.gz", pam559::Gzip(pam559::XML(v1)),
       "bad file: unsupported schema version 00.01"},
      {"events within the limit", "pam559_b.gz",
       pam559::Gzip(pam559::XML(Doc(kMaxEventsPerDocument))), ""},
      {"one event too many", "pam559_a.gz",
       pam559::Gzip(pam559::XML(Doc(kMaxEventsPerDocument + 1))),
       "bad file: too many events, more than 1000"},
  };
  // Stays in place to the end of the test, so the later counts cover the first pass and the
  // repeats together.
  logging::ScopedCapture logs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    errors::Error err = service->SendAlarmMessage(tc.file, {tc.filename});
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // The accepted document is taken out right after this check, so the next accepted case
      // starts from an empty queue again.
      ASSERT_EQ(queue->Size(), 1u);
      (void)queue->TryReceive();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrBadFileContent));
      EXPECT_EQ(err.Message(), tc.want);
    }
  }
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Failed to decompress file from body"), 1);
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Failed xml decode of file content"), 1);
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Unsupported schema version 00.01"), 1);
  // A client repeating its bad uploads does not repeat the warnings: the
  // first of each kind, then at most one a minute.
  for (int i = 0; i < 50; ++i) {
    for (const auto& tc : cases) {
      if (!tc.want.empty()) (void)service->SendAlarmMessage(tc.file, {tc.filename});
    }
  }
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Failed to decompress file from body"), 1);
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Failed xml decode of file content"), 1);
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Unsupported schema version 00.01"), 1);
  // Refused uploads must leave nothing behind in the queue.
  EXPECT_EQ(queue->Size(), 0u);
}

// Footprint stands for what a decoded document really takes of the heap:
// measured by the allocator while documents of several shapes are alive.
TEST(AlarmServiceTest, FootprintMatchesTheHeapADocumentTakes) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps the heap outside glibc's counts.
  GTEST_SKIP() << "glibc's heap counts are not kept under AddressSanitizer";
#endif
  // `text` is the length of each event's `lv`, and `data` the number of environment entries per
  // event, so the cases vary the event count, long strings and nested lists separately.
  auto shaped = [](int events, std::size_t text, int data) {
    pam559::Document d = Doc(events);
    for (auto& e : d.events) {
      e.lv = std::string(text, 'l');
      e.gps = true;
      for (int i = 0; i < data; ++i) e.data.emplace_back("d" + std::to_string(i), "v");
    }
    return pam559::Gzip(pam559::XML(d));
  };
  struct Case {
    const char* name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"100 short events", shaped(100, 1, 0)},
      {"1000 short events", shaped(1000, 1, 0)},
      {"1000 events with long texts", shaped(1000, 100, 0)},
      {"300 events with environment data", shaped(300, 20, 8)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read before decoding and again while `ddt` is alive, so the difference is what the document
    // still holds; memory freed during decoding drops out.
    const std::size_t before = mallinfo2().uordblks;
    auto ddt = DecodeCompressed(tc.file, UploadLimits{});
    ASSERT_TRUE(ddt.ok()) << ddt.error().Message();
    const double held = static_cast<double>(mallinfo2().uordblks - before);
    // The size of the message object itself is taken off, leaving the memory it owns to compare
    // with the heap.
    const double estimate = static_cast<double>(Footprint(*ddt) - sizeof(PriorityAlarmMessage));
    // For a document holding 100,000 bytes the estimate must lie between 85,000 and 125,000, which
    // leaves more room for an excess than for a shortfall.
    EXPECT_GT(estimate, 0.85 * held) << "heap " << held;
    EXPECT_LT(estimate, 1.25 * held) << "heap " << held;
  }
}

// Walks one budget of 1000 through taking, shrinking, growing, waiting and giving back. The steps
// build on each other, so their order matters.
TEST(DocumentBudgetTest, ReservationsShareTheBudget) {
  DocumentBudget budget(1000);
  const auto now = std::chrono::steady_clock::now;
  EXPECT_FALSE(budget.Reserve(1001, now() + 10s)) << "more than the whole budget fails at once";
  auto a = budget.Reserve(600, now());
  ASSERT_TRUE(a);
  // With 600 taken, 400 are free, so a request for 500 runs into its deadline of 20 ms.
  EXPECT_FALSE(budget.Reserve(500, now() + 20ms));
  async::StopSignal stop;
  stop.Cancel();
  // The deadline would allow a wait of 10 seconds; the signal cancelled above is there to end it.
  EXPECT_FALSE(budget.Reserve(500, now() + 10s, stop));
  EXPECT_TRUE(a->Resize(100, now()));  // shrinking always fits
  EXPECT_EQ(budget.InUse(), 100u);
  // Shrinking the first reservation to 100 left exactly 900 free, and this takes all of it.
  auto b = budget.Reserve(900, now());
  ASSERT_TRUE(b);
  // The budget is full at 100 + 900, so growing by 100 fails, and the reservation must keep its
  // old size.
  EXPECT_FALSE(a->Resize(200, now() + 20ms));
  EXPECT_EQ(a->Bytes(), 100u);
  // A waiting taker gets the room that is given back.
  std::thread giver([&] { b.reset(); });
  auto c = budget.Reserve(800, now() + 30s);
  giver.join();
  ASSERT_TRUE(c);
  // 100 from `a` and 800 from `c`.
  EXPECT_EQ(budget.InUse(), 900u);
  // Destroying a reservation is what returns its share.
  a.reset();
  c.reset();
  EXPECT_EQ(budget.InUse(), 0u);
}

// Fills the service in two ways, by queue slots and by memory, and expects ErrBusy from both,
// followed by a full recovery once the queued document is taken out.
TEST(AlarmServiceTest, UploadsThatFindNoRoomInTimeAreRefusedBusy) {
  const std::string gz = pam559::Gzip(pam559::XML(Doc(200)));
  UploadLimits limits;
  // Kept short because each refused upload waits this long before it gives up.
  limits.max_wait = 50ms;
  struct Case {
    const char* name;
    std::size_t queue_capacity;
    std::size_t budget;  // beyond what decoding reserves
  };
  const std::vector<Case> cases = {
      {"the queue stays full", 1, 1u << 20},
      {"the budget is taken by the queued document", 10, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto queue = std::make_shared<AlarmQueue>(tc.queue_capacity);
    // In the second case the extra is 1000 bytes, while the queued document holds more than 200 ×
    // 300 = 60,000. What remains is smaller than the decode reserve, so the next upload cannot
    // begin decoding. In the first case the extra 1 MiB leaves the single queue slot as the limit.
    auto budget = std::make_shared<DocumentBudget>(limits.decode_reserve_bytes + tc.budget);
    auto service = NewAlarmService(queue, async::Never(), limits, budget);
    logging::ScopedCapture logs;
    ASSERT_FALSE(service->SendAlarmMessage(gz, {"pam559_1.gz"}));
    const std::size_t held = budget->InUse();
    EXPECT_GT(held, 200u * 300);  // the queued document's own share
    // Shows that the queued document no longer holds the whole decode reserve, just a share of its
    // own size.
    EXPECT_LT(held, limits.decode_reserve_bytes);
    for (int i = 0; i < 3; ++i) {
      errors::Error err = service->SendAlarmMessage(gz, {"pam559_2.gz"});
      EXPECT_TRUE(err.Is(ErrBusy)) << err.Message();
      // The file is good, so a lack of room must not be reported as bad content.
      EXPECT_FALSE(err.Is(ErrBadFileContent));
    }
    // Three refusals give one warning, because repeats are held back.
    EXPECT_EQ(logs->Count(logging::Level::kWarning, "Upload refused for want of room"), 1);
    EXPECT_EQ(budget->InUse(), held);  // refused uploads keep nothing
    ASSERT_TRUE(queue->TryReceive().first.has_value());
    EXPECT_EQ(budget->InUse(), 0u);  // dropping the element gives its share back
    // The same file is accepted again, so the refusals have not used up any room.
    EXPECT_FALSE(service->SendAlarmMessage(gz, {"pam559_3.gz"}));
  }
}

// The first upload fills the one queue slot, so the second has to wait until the service is
// stopped.
TEST(AlarmServiceTest, StoppingReleasesAnUploadWaitingForRoom) {
  auto queue = std::make_shared<AlarmQueue>(1);
  async::StopSignal stop;
  auto service = NewAlarmService(queue, stop);
  const std::string gz = pam559::Gzip(pam559::XML(Doc()));
  ASSERT_FALSE(service->SendAlarmMessage(gz, {"pam559_1.gz"}));
  // The stop may come before the second upload or while it waits; either way the answer must be
  // ErrServiceStopping.
  std::thread stopper([&] { stop.Cancel(); });
  errors::Error err = service->SendAlarmMessage(gz, {"pam559_2.gz"});
  stopper.join();
  EXPECT_TRUE(err.Is(ErrServiceStopping));
  EXPECT_FALSE(err.Is(ErrBadFileContent));
}

// Covers the event code, the open state, the zone marker and the reading of time stamps, including
// the odd inputs that devices may send.
TEST(RulesTest, EventCodeStateAndTimeStamps) {
  // One vehicle with a name and one with an empty name; 2406, used below, is missing on purpose.
  const std::map<std::string, std::string> map = {{"2405", "ABC"}, {"2407", ""}};
  Evt e;
  e.Id = "E100";
  e.Veh = "2405";
  EXPECT_EQ(EventCode(e, map), "E100_ABC");
  e.Veh = "2406";
  EXPECT_EQ(EventCode(e, map), "E100_2406");
  e.Veh = "2407";  // an empty mapping is no mapping
  EXPECT_EQ(EventCode(e, map), "E100_2407");
  // The state is compared as text: "01" and "1 " do not open an event, so there is no numeric
  // reading and no trimming.
  for (auto [st, opened] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"0", false}, {"", false}, {"01", false}, {"1 ", false}}) {
    e.St = st;
    EXPECT_EQ(IsOpened(e), opened) << "st " << st;
  }

  logging::ScopedCapture logs;
  EXPECT_EQ(AddTimezoneMarker("2024-05-01T12:30:45"), "2024-05-01T12:30:45Z");
  EXPECT_EQ(AddTimezoneMarker(""), "Z");
  // The message belongs to texts that already carry the marker; appending one logs nothing.
  EXPECT_EQ(logs->Count("Fix no longer required, timestamp has Z marker"), 0);
  EXPECT_EQ(AddTimezoneMarker("2024-05-01T12:30:45Z"), "2024-05-01T12:30:45Z");
  EXPECT_EQ(logs->Count(logging::Level::kDebug, "Fix no longer required, timestamp has Z marker"),
            1);

  using namespace std::chrono;
  const SysTime base = sys_days(2024y / 5 / 1) + 12h + 30min + 45s;
  struct Case {
    const char* text;
    std::optional<SysTime> any;
  };
  // The last two are what AddTimezoneMarker makes of a time stamp with an offset and of an empty
  // text. Both must be refused rather than read as some other time.
  const std::vector<Case> cases = {
      {"2024-05-01T12:30:45.123Z", base + 123ms},
      {"2024-05-01T12:30:45Z", base},
      {"2024-05-01T12:30:45.1Z", base + 100ms},
      {"2024-05-01T12:30:45.123456Z", base + 123456us},
      {"2024-05-01T12:30:45.123+01:00Z", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseAnyFraction(tc.text), tc.any);
  }
}

// Reports version 5.1, which comes back as "softwareConfiguration" in the VT document.
struct FixedVersion : baseline::VersionSource {
  baseline::Version GetVersion() const override { return {5, 1}; }
};

// The tests below use the handler just to build documents, for which the two null pointers are
// enough. "0421" reappears in the shore address and, as the number 421, in the message properties.
EventMessageHandler NewTestHandler(std::map<std::string, std::string> map = {}) {
  return EventMessageHandler(std::make_shared<FixedVersion>(), std::make_shared<AlarmQueue>(10),
                             "/v2/trainsystemsmonitoringdataconditionmonitoringevents", "0421",
                             nullptr, nullptr, {true, true, std::move(map)},
                             std::make_shared<const RE2>("^U\\d+_"),
                             std::make_shared<InMemoryTracker>(std::chrono::minutes(2)));
}

// Compares the complete JSON text, so a missing, extra or reordered member fails the test as well.
TEST(DocumentsTest, VTEventsDocument) {
  auto h = NewTestHandler({{"2405", "ABC"}});
  Header header;
  header.Veh = "8501";
  header.DType = "HMI1";
  header.CTs = "2024-05-01T12:30:45";  // VT takes it without a fraction
  Evt e;
  e.Id = "E100";
  e.Veh = "2405";
  e.Lv = "A";
  // A closing state, which is why the event's time appears as "datetimeEnd" and there is no
  // "datetimeStart".
  e.St = "0";
  // One fraction digit and no marker; the document must carry 12:31:00.500Z.
  e.Gts = "2024-05-01T12:31:00.5";
  e.GPS = {47.5f, 8.25f, 1};  // VT gets no position
  auto doc = h.TransformPriorityAlarmMessage(header, e);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto json = doc->MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"header":{"messageType":"TrainSystemsMonitoringDataConditionMonitoringEvents",)"
            R"("rollingStockNumber":"8501","messageCreation":"2024-05-01T12:30:45.000Z",)"
            R"("sequenceNumber":1},"trainSystemsMonitoringDataConditionMonitoringEvents":)"
            R"({"device":{"deviceName":"HMI1","softwareConfiguration":"5.1"},"category":"A",)"
            R"("datetimeEnd":"2024-05-01T12:31:00.500Z","eventCode":"E100_ABC"}})");

  // Required parts missing in the upload: the builder refuses.
  header.DType = "";
  EXPECT_FALSE(h.TransformPriorityAlarmMessage(header, e).ok());
}

// Copies an AMQP map into a std::map for lookups by name. Indexing an absent key of that copy
// would insert an empty value, so absence is checked with count(). A value that is no map makes
// proton throw.
std::map<std::string, proton::value> AsMap(const proton::value& v) {
  std::map<std::string, proton::value> m;
  proton::get(v, m);
  return m;
}

// Checks address, delivery settings, properties and body of a shore message, then builds a second
// one from the same event without a valid position and with an unreadable header time.
TEST(DocumentsTest, ShoreEventMessage) {
  auto h = NewTestHandler();
  Header header;
  header.CTs = "2024-05-01T12:30:45.123";
  Evt e;
  e.Id = "E1";
  e.Veh = "2405";
  e.Lv = "B";
  e.St = "1";
  // Already carries its marker, unlike the header time above; both must come out with exactly one
  // "Z".
  e.Gts = "2024-05-01T12:31:00.250Z";
  e.GPS = {47.5f, 8.25f, 1};
  auto msg = h.BuildAMQPMessage(header, e);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  const proton::message& m = msg->amqp();
  EXPECT_EQ(m.to(), "pubsub/quil/toshore/0421/dpx/events.v1");
  EXPECT_EQ(m.subject(), m.to());
  // Seven days: 7 × 24 × 3600 × 1000 ms.
  EXPECT_EQ(m.ttl().milliseconds(), 604800000);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_TRUE(m.durable());
  const auto& p = m.properties();
  EXPECT_EQ(proton::get<std::string>(p.get("x-generated-by")), "dpx_ztr");
  EXPECT_EQ(proton::get<std::int64_t>(p.get("sequence")), 1);
  // Sent as a number, so the leading zero of "0421" is lost here, while the address keeps it.
  EXPECT_EQ(proton::get<std::uint16_t>(p.get("designation")), 421);
  EXPECT_EQ(proton::get<std::string>(p.get("dpx-message-type")), "event");
  std::vector<proton::value> body;
  proton::get(m.body(), body);
  // The body is a list that holds the event's map as its single element.
  ASSERT_EQ(body.size(), 1u);
  auto map = AsMap(body[0]);
  EXPECT_EQ(proton::get<std::string>(map["code"]), "E1_2405");
  EXPECT_EQ(proton::get<std::string>(map["reported_by"]), "HMI");
  EXPECT_EQ(proton::get<std::string>(map["category"]), "B");
  EXPECT_EQ(proton::get<std::string>(map["created"]), "2024-05-01T12:30:45.123Z");
  EXPECT_EQ(proton::get<std::string>(map["opened"]), "2024-05-01T12:31:00.250Z");
  EXPECT_EQ(map.count("closed"), 0u);
  auto gnss = AsMap(map["gnss"]);
  EXPECT_EQ(proton::get<float>(gnss["latitude"]), 47.5f);
  EXPECT_EQ(proton::get<float>(gnss["longitude"]), 8.25f);
  // The position has no time of its own; it carries the event's `Gts`, as "opened" does.
  EXPECT_EQ(proton::get<std::string>(gnss["measured"]), "2024-05-01T12:31:00.250Z");

  // No valid position: no "gnss"; an unreadable time stamp: now.
  e.GPS.Val = 0;
  header.CTs = "yesterday";
  logging::ScopedCapture logs;
  // Cut to milliseconds because the message carries no finer time: a build at .1239 s is written
  // as .123, which would lie before an uncut start time.
  const auto before =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  msg = h.BuildAMQPMessage(header, e);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(msg.ok());
  proton::get(msg->amqp().body(), body);
  map = AsMap(body[0]);
  EXPECT_EQ(map.count("gnss"), 0u);
  auto created = ParseAnyFraction(proton::get<std::string>(map["created"]));
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  // The warning quotes the text after the marker was appended, hence the "Z" behind "yesterday".
  EXPECT_EQ(logs->Count(logging::Level::kWarning,
                        "Failed to parse cTs timestamp 'yesterdayZ' in the header"),
            1);
}

// The shore reads the time stamps of an event as VT does, whatever number of
// fraction digits the device wrote.
TEST(DocumentsTest, ShoreTimesEqualVTs) {
  auto h = NewTestHandler();
  // Missing digits are filled with zeros, surplus ones are cut: .4 becomes .400, and .98765
  // becomes .987 rather than .988.
  const struct {
    std::string fraction;  // as the device writes it
    std::string want;      // as both documents carry it
  } cases[] = {
      {"", ".000Z"}, {".4", ".400Z"}, {".123", ".123Z"}, {".123Z", ".123Z"}, {".98765", ".987Z"},
  };
  for (const auto& c : cases) {
    // Runs each fraction for an opening and a closing event, since the time goes into a different
    // field for each.
    for (const std::string st : {"1", "0"}) {
      SCOPED_TRACE("fraction '" + c.fraction + "', st " + st);
      Header header;
      header.Veh = "8501";
      header.DType = "HMI1";
      header.CTs = "2024-05-01T12:30:45" + c.fraction;
      Evt e;
      e.Id = "E1";
      e.Veh = "2405";
      e.Lv = "B";
      e.St = st;
      e.Gts = "2024-05-01T12:31:00" + c.fraction;
      e.GPS = {47.5f, 8.25f, 1};
      const std::string created = "2024-05-01T12:30:45" + c.want;
      const std::string at = "2024-05-01T12:31:00" + c.want;
      // The shore calls the field "opened" or "closed"; the VT document below uses "datetimeStart"
      // or "datetimeEnd" for the same time.
      const char* key = st == "1" ? "opened" : "closed";
      logging::ScopedCapture logs;

      auto msg = h.BuildAMQPMessage(header, e);
      ASSERT_TRUE(msg.ok()) << msg.error().Message();
      std::vector<proton::value> body;
      proton::get(msg->amqp().body(), body);
      ASSERT_EQ(body.size(), 1u);
      auto map = AsMap(body[0]);
      EXPECT_EQ(proton::get<std::string>(map["created"]), created);
      EXPECT_EQ(proton::get<std::string>(map[key]), at);
      EXPECT_EQ(proton::get<std::string>(AsMap(map["gnss"])["measured"]), at);

      auto doc = h.TransformPriorityAlarmMessage(header, e);
      ASSERT_TRUE(doc.ok()) << doc.error().Message();
      auto json = doc->MarshalJSON();
      ASSERT_TRUE(json.ok());
      auto j = nlohmann::json::parse(*json);
      EXPECT_EQ(j["header"]["messageCreation"], created);
      EXPECT_EQ(j["trainSystemsMonitoringDataConditionMonitoringEvents"]
                 [st == "1" ? "datetimeStart" : "datetimeEnd"],
                at);
      // An unreadable time stamp would be replaced by the current time with a warning, so no
      // warning may appear. Lower levels are allowed, because the ".123Z" case logs a debug
      // message.
      for (const auto& entry : logs->Entries()) {
        EXPECT_NE(entry.level, logging::Level::kWarning) << entry.message;
      }
    }
  }
}

}  // namespace
}  // namespace dpx::alarms

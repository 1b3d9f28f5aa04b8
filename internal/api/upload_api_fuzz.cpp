// Fuzzes the multipart reading of uploads: the input is the body of a
// multipart upload (boundary "b0undary") sent over loopback to the service's
// own API handler behind the real HTTP server; the alarm service is replaced
// by one that records what it is handed.
//
// Properties beyond "no crash, no leak":
// - every answer has a well-formed status line and is never a server error
//   (the recording service never fails);
// - an upload is answered with success exactly when one file was handed to
//   the alarm service, and the file's bytes come from the body;
// - the server keeps answering its liveness route.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/alarms/service.h"
#include "internal/api/handler.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/async/task_counter.h"
#include "pkg/async/testing/loopback_client.h"
#include "pkg/logging/logger.h"
#include "pkg/metrics/metrics.h"

namespace {

using dpx::fuzz::Check;

class RecordingSender final : public dpx::alarms::AlarmSender {
 public:
  dpx::errors::Error SendAlarmMessage(std::string_view file,
                                      const dpx::alarms::FileHeader&) override {
    std::lock_guard lock(mu_);
    files_.emplace_back(file);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(files_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> files_;
};

struct Server {
  dpx::async::EventLoop loop;  // accepts the fuzzer's connections
  dpx::async::TaskCounter tasks;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<dpx::async::HttpServer> server;
};

Server& TheServer() {
  static Server* s = [] {
    auto* s = new Server;
    auto handler = dpx::api::New("dpx_ztr", s->sender);
    Check(handler.ok(), "the API handler is made");
    dpx::async::ServerOptions options;
    // The client sends everything at once and half-closes, so the server
    // never has to wait; the deadlines only must not fire on a loaded
    // machine (the client waits 10 s for an answer).
    options.read_header_timeout = std::chrono::milliseconds(5000);
    options.idle_timeout = std::chrono::milliseconds(200);
    options.io_timeout = std::chrono::milliseconds(5000);
    options.body_timeout = std::chrono::milliseconds(5000);
    options.write_timeout = std::chrono::milliseconds(5000);
    options.max_connections = 8;
    s->server =
        dpx::async::StartServerWithOptions(s->loop, s->tasks, "127.0.0.1", 0, *handler, options);
    Check(s->server && s->server->Port() > 0, "the server listens");
    return s;
  }();
  return *s;
}

std::string Exchange(std::string_view request) {
  return dpx::async::testing::LoopbackExchange(TheServer().server->Port(), request);
}

// The status code of the first answer, 0 when there is no well-formed one.
int Status(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 13) return 0;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return answer[12] == ' ' ? status : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  (void)TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string request =
      "POST /v1/ztrpriorityalarms HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
      std::to_string(size) + "\r\n\r\n";
  request.append(body);
  const std::string answer = Exchange(request);
  const int status = Status(answer);
  Check(status != 0, "an upload is answered with a status line");
  Check(status < 500, "an upload is never answered with a server error");
  std::vector<std::string> files = TheServer().sender->Take();
  Check((status / 100 == 2) == (files.size() == 1),
        "an upload succeeds exactly when one file was handed over");
  for (const auto& f : files) {
    Check(body.find(f) != std::string_view::npos, "the file handed over comes from the body");
  }
  const std::string live = Exchange("GET /livez HTTP/1.1\r\nHost: fuzz\r\n\r\n");
  if (Status(live) != 200) fprintf(stderr, "liveness answer: %.200s\n", live.c_str());
  Check(Status(live) == 200, "the server keeps answering");
  return 0;
}

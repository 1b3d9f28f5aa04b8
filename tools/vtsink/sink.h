// A local stand-in for VT, the on-board message sink: accepts the JSON
// documents by PUT on the four VT paths, answers 204 (or a chosen status) and
// keeps what it got. It writes one JSON line per document, {"received":...,
// "path":...,"document":...}, to the given stream and/or file, and lets tests
// wait for documents.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/result.h"

namespace httplib {
class Server;
}

namespace dpx::vtsink {

// The paths VT accepts documents on.
extern const std::vector<std::string> kPaths;

struct Document {
  std::string path;
  std::string body;  // the JSON text as received
  std::chrono::system_clock::time_point received;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int status = 204;
  std::FILE* lines = nullptr;  // e.g. stdout; not owned
  bool summary = false;        // `lines` gets a short summary instead of the document
  std::string file;            // appended to when not empty
  bool keep = true;            // keep documents in memory for Documents()/WaitFor
};

class Sink {
 public:
  explicit Sink(Options options);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Binds and serves in a thread of its own; gives the bound port.
  errors::Result<int> Start();
  void Stop();

  // The answer to later documents (e.g. 500 to play a failing VT).
  void SetStatus(int status);

  std::vector<Document> Documents() const;
  // Waits until at least `count` documents arrived; false on time-out.
  bool WaitFor(std::size_t count, std::chrono::nanoseconds timeout) const;

 private:
  void Record(Document doc);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::FILE* file_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Document> documents_;
  std::size_t count_ = 0;
  int status_;
};

// One output line for a document (without the line break).
std::string FormatLine(const Document& doc);
// A short line for people watching: kind, sequence number, number of items.
std::string SummaryLine(const Document& doc);

}  // namespace dpx::vtsink

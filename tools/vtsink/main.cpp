// vtsink: a local VT for development and demonstrations.
//
//   vtsink [--listen HOST:PORT] [--file PATH] [--quiet] [--summary] [--status CODE]
//
// Accepts VT documents by PUT, answers 204 and prints one JSON line per
// document to standard output (unless --quiet; a short line each with
// --summary) and appends it to --file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/vtsink/sink.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: vtsink [--listen HOST:PORT] [--file PATH] [--quiet] [--summary] [--status CODE]\n"
      "  --listen   address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
      "  --file     also append each document as one JSON line to PATH\n"
      "  --quiet    do not print documents on standard output\n"
      "  --summary  print one short line per document instead of the document\n"
      "  --status   HTTP status to answer with (default 204)\n");
}

}  // namespace

int main(int argc, char** argv) {
  dpx::vtsink::Options options;
  options.port = 8080;
  options.lines = stdout;
  options.keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      const std::string v = value();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        Usage();
        return 2;
      }
      options.host = v.substr(0, colon);
      options.port = std::atoi(v.c_str() + colon + 1);
    } else if (arg == "--file") {
      options.file = value();
    } else if (arg == "--quiet") {
      options.lines = nullptr;
    } else if (arg == "--summary") {
      options.summary = true;
    } else if (arg == "--status") {
      options.status = std::atoi(value().c_str());
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dpx::vtsink::Sink sink(options);
  auto port = sink.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "vtsink: %s\n", port.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "vtsink: listening on %s:%d\n", options.host.c_str(), *port);
  int sig = 0;
  sigwait(&signals, &sig);
  sink.Stop();
  return 0;
}

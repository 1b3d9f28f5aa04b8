// sdiagsim: a local SDiag for development and demonstrations.
//
//   sdiagsim [--listen HOST:PORT] [--vargroup-path PATH] [--openevents-path PATH]
//            [--source NAME] [--events N] [--known-variables A,B,...]
//            [--fault ENDPOINT=STATUS] [--garbage ENDPOINT] [--slow ENDPOINT=MILLISECONDS]
//
// ENDPOINT is one of list, create, values, openevents. Prints one line per
// request on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/sdiagsim/sim.h"

namespace {

// Turns the command line into simulator options and faults, then runs one Simulator until SIGINT
// or SIGTERM arrives. Faults are collected per endpoint while parsing and handed over before the
// start, so the first request already meets them. The exit status is 0 after a signal or --help, 1
// when the simulator cannot listen and 2 on a bad command line.
void Usage() {
  std::fprintf(
      stderr,
      "usage: sdiagsim [--listen HOST:PORT] [--vargroup-path PATH] [--openevents-path PATH]\n"
      "                [--source NAME] [--events N] [--known-variables A,B,...]\n"
      "                [--fault ENDPOINT=STATUS] [--garbage ENDPOINT] "
      "[--slow ENDPOINT=MILLISECONDS]\n"
      "  ENDPOINT: list, create, values or openevents\n"
      "  --fault    answer the endpoint with this status (e.g. 400, 404, 500)\n"
      "  --garbage  answer the endpoint with a body that is neither JSON nor XML\n"
      "  --slow     wait this long before answering the endpoint\n");
}

// The match is exact and case-sensitive. On false `out` stays untouched, so a caller must test the
// result before it reads the endpoint.
bool ParseEndpoint(const std::string& name, dpx::sdiagsim::Endpoint& out) {
  using dpx::sdiagsim::Endpoint;
  if (name == "list")
    out = Endpoint::kList;
  else if (name == "create")
    out = Endpoint::kCreate;
  else if (name == "values")
    out = Endpoint::kValues;
  else if (name == "openevents")
    out = Endpoint::kOpenEvents;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dpx::sdiagsim::Options options;
  options.port = 18081;
  options.log = stdout;
  // One Fault per endpoint, so that several flags add up: --fault create=503 with --slow
  // create=200 waits 200 ms and then answers 503.
  std::map<dpx::sdiagsim::Endpoint, dpx::sdiagsim::Fault> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // Splits at the first '=': values=500 gives kValues and leaves "500" in `rest`. Without '='
    // the whole argument is the endpoint and `rest` is empty, which is the form --garbage takes.
    auto endpoint_value = [&](std::string& rest) {
      std::string v = value();
      auto eq = v.find('=');
      dpx::sdiagsim::Endpoint e;
      if (!ParseEndpoint(v.substr(0, eq), e)) {
        Usage();
        std::exit(2);
      }
      rest = eq == std::string::npos ? "" : v.substr(eq + 1);
      return e;
    };
    std::string rest;
    if (arg == "--listen") {
      const std::string v = value();
      // The last colon separates the port, so a host that holds colons itself stays whole.
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        Usage();
        return 2;
      }
      options.host = v.substr(0, colon);
      options.port = std::atoi(v.c_str() + colon + 1);
    } else if (arg == "--vargroup-path") {
      options.vargroup_path = value();
    } else if (arg == "--openevents-path") {
      options.openevents_path = value();
    } else if (arg == "--source") {
      options.source = value();
    } else if (arg == "--events") {
      options.events_per_source = std::atoi(value().c_str());
    } else if (arg == "--known-variables") {
      std::string v = value();
      // Empty names are skipped: "A,,B" inserts A, finds nothing between positions 2 and 2, then
      // inserts B up to the end of the string.
      for (std::size_t start = 0; start <= v.size();) {
        auto comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (comma > start) options.known_variables.insert(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--fault") {
      auto e = endpoint_value(rest);
      faults[e].status = std::atoi(rest.c_str());
    } else if (arg == "--garbage") {
      auto e = endpoint_value(rest);
      faults[e].body = "<html><body>SDiag is having a bad day</body></html>";
    } else if (arg == "--slow") {
      auto e = endpoint_value(rest);
      faults[e].delay = std::chrono::milliseconds(std::atoi(rest.c_str()));
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the simulator starts its threads, because a new thread inherits the mask.
  // Otherwise a signal could end the process in one of them instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dpx::sdiagsim::Simulator sim(options);
  for (const auto& [e, f] : faults) sim.SetFault(e, f);
  auto port = sim.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "sdiagsim: %s\n", port.error().Message().c_str());
    return 1;
  }
  std::printf("sdiagsim: listening on %s:%d (vargroups %s, open events %s)\n", options.host.c_str(),
              *port, options.vargroup_path.c_str(), options.openevents_path.c_str());
  // Standard output is buffered in full when it is a pipe or a file; the flush lets a waiting
  // script see the line at once.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  sim.Stop();
  return 0;
}

// shoresink: a local shore consumer for development and demonstrations.
//
//   shoresink [--url URL] [--user NAME] [--file PATH] [--quiet] [--durable ID] ADDRESS...
//
// Receives on every ADDRESS (a "pubsub/..." address subscribes to the topic)
// and prints one JSON line per message to standard output (unless --quiet)
// and appends it to --file. Each value carries the AMQP type it had on the
// wire. The password comes from the environment variable SHORESINK_PASSWORD,
// never from the command line (which other users can read). With --durable the
// subscriptions are durable under the container id ID: the broker keeps what
// comes while the consumer or the broker itself restarts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/kdamqp/connection.h"
#include "tools/shoresink/sink.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: shoresink [--url URL] [--user NAME] [--file PATH] [--quiet] [--durable ID]\n"
               "                 ADDRESS...\n"
               "  --url    broker (default amqp://127.0.0.1:5672)\n"
               "  --user   SASL PLAIN user; the password is taken from SHORESINK_PASSWORD\n"
               "           (without --user the connection is anonymous)\n"
               "  --file   also append each message as one JSON line to PATH\n"
               "  --quiet  do not print messages on standard output\n"
               "  --durable ID  durable subscriptions under the container id ID\n");
}

}  // namespace

int main(int argc, char** argv) {
  dpx::kdamqp::ConnectionSettings settings;
  settings.url = "amqp://127.0.0.1:5672";
  settings.authentication = "ANONYMOUS";
  settings.receive_timeout = std::chrono::seconds(1);
  std::string file;
  bool quiet = false;
  bool durable = false;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--url") {
      settings.url = value();
    } else if (arg == "--user") {
      settings.authentication = "SASL";
      settings.credential = value();
      const char* password = std::getenv("SHORESINK_PASSWORD");
      settings.secret = password ? password : "";
    } else if (arg == "--file") {
      file = value();
    } else if (arg == "--durable") {
      settings.identifier = value();
      durable = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
      return 2;
    } else {
      addresses.push_back(arg);
    }
  }
  if (addresses.empty()) {
    Usage();
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dpx::async::StopSignal stop;
  dpx::async::TaskCounter tasks;
  auto connection = dpx::kdamqp::NewAMQPConnection(stop, tasks, settings);
  if (!connection.ok()) {
    std::fprintf(stderr, "shoresink: %s\n", connection.error().Message().c_str());
    stop.Cancel();
    tasks.Wait();
    return 1;
  }

  std::mutex out_mu;
  std::ofstream out_file;
  if (!file.empty()) out_file.open(file, std::ios::app);
  auto print = [&](const nlohmann::json& message) {
    const std::string line = message.dump();
    std::lock_guard lock(out_mu);
    if (!quiet) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
    if (out_file.is_open()) out_file << line << '\n' << std::flush;
  };
  auto failed = [&](const std::string& error) {
    std::lock_guard lock(out_mu);
    std::fprintf(stderr, "shoresink: %s\n", error.c_str());
  };
  dpx::async::TaskCounter consumers;
  for (const auto& address : addresses) {
    dpx::async::Go(
        [&, address] {
          dpx::shoresink::Consume(stop, **connection, address, print, failed, durable);
        },
        &consumers);
  }
  std::fprintf(stderr, "shoresink: receiving on %zu address(es) from %s\n", addresses.size(),
               settings.url.c_str());

  int sig = 0;
  sigwait(&signals, &sig);
  stop.Cancel();
  consumers.Wait();
  (*connection)->Close();
  tasks.Wait();
  return 0;
}

// tcprelay --listen PORT --to PORT [--cut-after SECONDS --cut-for SECONDS]
//
// Passes every connection to 127.0.0.1:LISTEN on to 127.0.0.1:TO. With
// --cut-after, once, that many seconds after the start, it ends every relayed
// connection and refuses new ones for --cut-for seconds (a train in a
// tunnel), and says so on standard output. Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/kdamqp/tcp_relay.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tcprelay --listen PORT --to PORT [--cut-after SECONDS --cut-for SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int listen_port = 0, to_port = 0, cut_after = -1, cut_for = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--listen") {
      listen_port = value;
    } else if (key == "--to") {
      to_port = value;
    } else if (key == "--cut-after") {
      cut_after = value;
    } else if (key == "--cut-for") {
      cut_for = value;
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || listen_port <= 0 || to_port <= 0) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the relay's thread inherits it

  dpx::kdamqp::testing::TCPRelay relay(to_port, listen_port);
  if (!relay.ok()) {
    std::fprintf(stderr, "tcprelay: cannot listen on 127.0.0.1:%d: %s\n", listen_port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("relaying 127.0.0.1:%d to 127.0.0.1:%d\n", listen_port, to_port);
  std::fflush(stdout);

  // Waits for a signal at most `seconds`; true when one came.
  auto wait = [&](int seconds) {
    timespec t{seconds, 0};
    return sigtimedwait(&set, nullptr, &t) > 0;
  };
  if (cut_after >= 0) {
    if (wait(cut_after)) return 0;
    relay.Cut();
    std::printf("link to the shore cut for %d s\n", cut_for);
    std::fflush(stdout);
    if (wait(cut_for)) return 0;
    relay.Open();
    std::printf("link to the shore back\n");
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

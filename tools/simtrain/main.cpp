// simtrain: a simulated ZTR train for development, demonstrations and tests.
//
//   simtrain [--baseline 5.1] [--rate 1] [--interface ADDR] [--driver ID]
//            [--train-mode WORD] [--only NAME,...] [--list] [--stats SECONDS]
//            [--jru NAME=IP:PORT]... [--jru-interval MS]
//            [--bridge URL [--bridge-address ADDR] [--bridge-user U --bridge-password P]]
//
// Multicasts every frame of the chosen built-in baseline on its group and port
// at its period (times --rate) until SIGINT or SIGTERM, and JRU telegrams to
// each --jru source. With --bridge, every frame and telegram is also published
// to the bridge address over AMQP 1.0, as the train's multicast bridge does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ethpd/definitions/definitions.h"
#include "tools/simtrain/bridge.h"
#include "tools/simtrain/jru.h"
#include "tools/simtrain/train.h"

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: simtrain [options]\n"
      "  --baseline V     built-in baseline to send (4.87, 4.92, 4.93, 5.1; default 5.1)\n"
      "  --rate X         send every frame X times as often as its period says (default 1)\n"
      "  --interface A    IPv4 address of the interface to send from (default: routing table)\n"
      "  --driver ID      driver id put into the ERTMS frames (default DRV-0042-ZTR)\n"
      "  --train-mode W   fixed train-mode word, e.g. 0x8000 (default: a new mode each minute)\n"
      "  --only N,...     send only these frames\n"
      "  --list           print the frames of the baseline and exit\n"
      "  --stats S        print the number of datagrams sent every S seconds (default 10, 0 "
      "off)\n"
      "  --jru N=IP:PORT  also send JRU telegrams as source N to IP:PORT (repeatable)\n"
      "  --jru-interval M milliseconds between telegrams of a JRU source (default 1000)\n"
      "  --bridge URL     also publish every frame and telegram to this AMQP broker\n"
      "  --bridge-address A  the bridge address (default pubsub/quil/onboard/1234/ethpd)\n"
      "  --bridge-user U, --bridge-password P  SASL PLAIN credentials (default: anonymous)\n"
      "  --shore NR       with --bridge: also receive the service's JRU data for rolling-stock\n"
      "                   number NR and print the driver IDs it carries\n");
}

}  // namespace

// Reads the options, picks the frames, then sets up the optional shore watcher, bridge and JRU
// recorder around the train before anything is sent. Bad options, baselines or frame names end
// with status 2, failures while loading or setting up with 1.
int main(int argc, char** argv) {
  using namespace dpx;
  std::string baseline = "5.1";
  std::string only;
  bool list = false;
  int stats = 10;
  simtrain::Options options;
  std::vector<simtrain::JRUSource> jru_sources;
  long jru_interval_ms = 1000;
  std::string shore_rsu;
  std::string bridge_url, bridge_address = "pubsub/quil/onboard/1234/ethpd", bridge_user,
                          bridge_password;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the current option and advances i past it, so the loop does not see
    // it as an option. Whatever follows is taken as it stands: "--only --list" looks for a frame
    // named "--list".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--baseline") {
      baseline = value();
    } else if (arg == "--rate") {
      options.rate = std::strtod(value().c_str(), nullptr);
    } else if (arg == "--interface") {
      options.interface = value();
    } else if (arg == "--driver") {
      options.state.driver_id = value();
    } else if (arg == "--train-mode") {
      // Base 0 lets the prefix choose the notation, so 0x8000 and 32768 give the same word. A
      // value of 0 is the same as leaving the option out: the mode then changes with time.
      options.state.train_mode =
          static_cast<std::uint16_t>(std::strtoul(value().c_str(), nullptr, 0));
    } else if (arg == "--only") {
      only = value();
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--stats") {
      stats = std::atoi(value().c_str());
    } else if (arg == "--jru") {
      auto source = simtrain::ParseJRUSource(value());
      if (!source.ok()) {
        std::fprintf(stderr, "simtrain: %s\n", source.error().Message().c_str());
        return 2;
      }
      jru_sources.push_back(*source);
    } else if (arg == "--jru-interval") {
      jru_interval_ms = std::atol(value().c_str());
    } else if (arg == "--bridge") {
      bridge_url = value();
    } else if (arg == "--bridge-address") {
      bridge_address = value();
    } else if (arg == "--bridge-user") {
      bridge_user = value();
    } else if (arg == "--bridge-password") {
      bridge_password = value();
    } else if (arg == "--shore") {
      // This is used only inside the bridge setup below, so without --bridge it has no effect.
      shore_rsu = value();
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  // The two numbers go into the payload of the frames that carry the baseline: "4.87" gives 4 and
  // 87. Text after the numbers passes this check, but the lookup below uses the whole text as its
  // key.
  if (std::sscanf(baseline.c_str(), "%d.%d", &options.state.major, &options.state.minor) != 2) {
    std::fprintf(stderr, "simtrain: baseline %s is not MAJOR.MINOR\n", baseline.c_str());
    return 2;
  }

  auto definitions = ethpd::definitions::Load();
  if (!definitions.ok()) {
    std::fprintf(stderr, "simtrain: loading frame definitions: %s\n",
                 definitions.error().Message().c_str());
    return 1;
  }
  auto it = definitions->find(baseline);
  if (it == definitions->end()) {
    std::fprintf(stderr, "simtrain: no built-in baseline %s\n", baseline.c_str());
    return 2;
  }
  // A copy is taken, so narrowing it with --only leaves the loaded definitions as they are.
  ethpd::model::Frames frames = it->second;
  if (!only.empty()) {
    ethpd::model::Frames chosen;
    std::stringstream names(only);
    std::string name;
    // Names are split at commas without trimming, so a space after a comma becomes part of the
    // name. One unknown name ends the program, so that a typing error does not quietly send fewer
    // frames.
    while (std::getline(names, name, ',')) {
      auto f = frames.find(name);
      if (f == frames.end()) {
        std::fprintf(stderr, "simtrain: baseline %s has no frame %s\n", baseline.c_str(),
                     name.c_str());
        return 2;
      }
      chosen.insert(*f);
    }
    frames = std::move(chosen);
  }
  // Listing comes after --only, so the two together print just the chosen frames. The period is
  // held in nanoseconds: 100000000 is printed as 100 ms.
  if (list) {
    for (const auto& frame : frames.Values().Sorted()) {
      std::printf("%-32s %-20s %6lld ms %5u bits %s\n", frame.name.c_str(), frame.address.c_str(),
                  static_cast<long long>(frame.period.count() / 1000000), frame.size,
                  frame.source.c_str());
    }
    return 0;
  }

  // The signals must be blocked before the first thread is created, because new threads inherit
  // the mask. A thread without it could take SIGINT with its default action, which ends the
  // process before the orderly stop at the end of main.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto train = simtrain::Train::New(std::move(frames), options);
  if (!train.ok()) {
    std::fprintf(stderr, "simtrain: %s\n", train.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "simtrain: baseline %s, %zu frames, about %.0f datagrams/s\n",
               baseline.c_str(), (*train)->Frames().size(), (*train)->NominalRate());

  // Both stay null without --bridge, and the code below tests for that before using them.
  std::unique_ptr<simtrain::BridgePublisher> bridge;
  std::unique_ptr<simtrain::ShoreWatcher> shore;
  if (!bridge_url.empty()) {
    kdamqp::ConnectionSettings settings;
    settings.url = bridge_url;
    // The user name alone decides the method: without one, a given password does not switch to
    // SASL.
    settings.authentication = bridge_user.empty() ? "ANONYMOUS" : "SASL";
    settings.credential = bridge_user;
    settings.secret = bridge_password;
    // The watcher is set up before any frame or telegram is sent, so it is in place before the
    // service has data from this run to forward.
    if (!shore_rsu.empty()) {
      auto watcher = simtrain::ShoreWatcher::New(settings, shore_rsu);
      if (!watcher.ok()) {
        std::fprintf(stderr, "simtrain: shore: %s\n", watcher.error().Message().c_str());
        return 1;
      }
      shore = std::move(*watcher);
    }
    auto publisher = simtrain::BridgePublisher::New(settings, bridge_address);
    if (!publisher.ok()) {
      std::fprintf(stderr, "simtrain: bridge: %s\n", publisher.error().Message().c_str());
      return 1;
    }
    // The callback set next holds a bare pointer to the bridge, which must therefore outlive all
    // sending. It is set before the train starts, so that no frame goes out without it.
    bridge = std::move(*publisher);
    (*train)->SetOnSent([b = bridge.get()](const simtrain::Sent& sent) {
      b->Publish(sent.frame->name, sent.payload);
    });
    std::fprintf(stderr, "simtrain: publishing to %s on %s\n", bridge_address.c_str(),
                 bridge_url.c_str());
  }
  std::unique_ptr<simtrain::JRURecorder> recorder;
  if (!jru_sources.empty()) {
    // The number is derived from the same driver text that goes into the ERTMS frames, so both
    // kinds of data name the same driver.
    auto r =
        simtrain::JRURecorder::New(jru_sources, std::chrono::milliseconds(jru_interval_ms),
                                   simtrain::DriverNumber(options.state.driver_id), options.ttl);
    if (!r.ok()) {
      std::fprintf(stderr, "simtrain: jru: %s\n", r.error().Message().c_str());
      return 1;
    }
    recorder = std::move(*r);
    // The callback must be in place before Start, because the sending thread reads it without a
    // lock. The source name takes the place of the frame name in the message.
    if (bridge) {
      recorder->SetOnSent([b = bridge.get()](const simtrain::JRUSource& s, const jru::Telegram& t) {
        b->Publish(s.name, t);
      });
    }
    std::fprintf(stderr, "simtrain: %zu JRU sources, driver id 0x%08x\n", jru_sources.size(),
                 simtrain::DriverNumber(options.state.driver_id));
    recorder->Start();
  }
  (*train)->Start();

  // The signal waiter ends the stats loop below through `stop`.
  async::StopSignal stop;
  // sigwait takes the blocked signal in an ordinary thread, so cancelling the stop signal is not
  // bound by the limits of a signal handler.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.Cancel();
  });
  std::uint64_t last = 0;
  // The wait doubles as the statistics timer and ends early when a signal arrives. With statistics
  // off it wakes once an hour and goes round again without printing.
  while (!stop.WaitFor(std::chrono::seconds(stats > 0 ? stats : 3600))) {
    if (stats <= 0) continue;
    // The count is read once, so the total, the rate and the next starting point agree. With 5000
    // more datagrams after 10 seconds the rate is 500/s.
    const auto sent = (*train)->SentCount();
    std::fprintf(stderr, "simtrain: %llu datagrams sent (%.0f/s), %llu send errors\n",
                 static_cast<unsigned long long>(sent), static_cast<double>(sent - last) / stats,
                 static_cast<unsigned long long>((*train)->SendErrors()));
    if (recorder) {
      std::fprintf(stderr, "simtrain: %llu JRU telegrams sent\n",
                   static_cast<unsigned long long>(recorder->SentCount()));
    }
    if (bridge) {
      std::fprintf(stderr, "simtrain: bridge: %llu published, %llu failed, %llu dropped\n",
                   static_cast<unsigned long long>(bridge->Published()),
                   static_cast<unsigned long long>(bridge->Failed()),
                   static_cast<unsigned long long>(bridge->Dropped()));
    }
    last = sent;
  }
  // The loop ends only after the waiter has cancelled the stop signal, so this join has next to
  // nothing to wait for.
  waiter.join();
  // The two senders stop first, because their callbacks publish to the bridge. The shore watcher
  // stops last, so it still receives while the bridge is finishing.
  if (recorder) recorder->Stop();
  (*train)->Stop();
  if (bridge) bridge->Stop();
  if (shore) shore->Stop();
  return 0;
}

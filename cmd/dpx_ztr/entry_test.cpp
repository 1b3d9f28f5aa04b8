// Runs the real dpx_ztr binary and checks what it logs and how it exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As filled in by Process::Wait, the status is the exit code, or 128 plus the signal number for a
// process that a signal ended.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Starts the binary with exactly the given environment (plus PATH) and
// collects its output. `on_output` may act on the output read so far (send
// signals) and returns true once it has done what it wanted.
class Process {
 public:
  Process(std::vector<std::string> args, std::map<std::string, std::string> env) {
    int fds[2];
    // The child's copies of both pipe ends close on exec. It keeps only its standard output and
    // error, so the pipe reports end of file once those are closed.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams share one pipe, so the output keeps the order in which the process wrote it.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    std::vector<std::string> env_text;
    // The environment is built from nothing, so identity variables set for the test run do not
    // reach the service and "no type" really means none.
    env_text.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin"));
    env_text.push_back("TZ=UTC");
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    // argv[0] is the program name by convention. It goes in before the pointers are taken, since
    // an insertion afterwards would move the strings they point to.
    args.insert(args.begin(), DPX_ZTR_BINARY);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    // Both arrays must end in a null pointer; posix_spawn gets no length.
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, DPX_ZTR_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end, or the read in Wait would never see end of file.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Process() {
    // Wait sets pid_ to -1 once it has collected the process, so a number that may since belong to
    // another process is not killed. A test that leaves early through an ASSERT still has its
    // service ended here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads until the process ends (or the time runs out, which fails the test).
  Outcome Wait(const std::function<bool(const std::string&)>& on_output = nullptr,
               std::chrono::seconds limit = 30s) {
    Outcome o;
    // Without a callback there is nothing to do but read.
    bool acted = on_output == nullptr;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline and the callback get their turn even while
      // the process is silent.
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = read(out_, buf, sizeof buf);
        // 0 means that the process has closed its output, normally by ending. A read error ends
        // the loop the same way.
        if (n <= 0) break;
        o.output.append(buf, static_cast<std::size_t>(n));
      }
      // The callback sees all the output so far, not just the last piece, so a text split over two
      // reads is still found. After it has returned true it is not called again.
      if (!acted) acted = on_output(o.output);
    }
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) {
      pid_ = -1;
      // A process killed by SIGTERM gives 143, so an expected 0 also proves that the signal was
      // handled.
      o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return o;
  }
  // Becomes -1 once Wait has collected the process, so tests take a copy before they call Wait.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One directory per test process, created before each test and removed after it, with the spool
// directory that the configuration names.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dpx_entry_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "spool");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The extra texts go into the logging and events sections and need two spaces of indentation and
  // a final newline. With valid set to false the vargroup name becomes "0", which the service must
  // refuse as an empty field. Each call overwrites the previous file, which is complete once the
  // function returns.
  std::string WriteConfig(const std::string& extra_logging = "", bool valid = true,
                          const std::string& extra_events = "") {
    std::string path = (dir_ / "dpx_ztr.yml").string();
    std::ofstream f(path);
    f << "logging:\n  stdout_level: debug\n"
      << extra_logging << "chainmonitoring:\n  service: dpx_ztr\n"
      << "  spool_directory: " << (dir_ / "spool").string() << "\n"
      << "metrics:\n  chainmonitoring: true\n"
      << "features:\n  vt_client_disabled: true\n  amqp_client_disabled: true\n"
      << "  multicast_bridge_disabled: true\n"
      << "measurements:\n  ethpd_source: DPX_ZTR\n  ethpd_multicast_bridge_address: bridge\n"
      << "counters:\n  specification_version: \"5.1\"\n  sdiag_endpoint: /vg\n"
      << "  vargroup_name: " << (valid ? "dpx" : "\"0\"") << "\n"
      << "events:\n  listen_host: 127.0.0.1\n  listen_port: 38082\n"
      << extra_events << "open_events:\n  sdiag_endpoint: /oe\n";
    return path;
  }

  fs::path dir_;
};

// The cases follow the order of the steps in main: command line, type, number, comparison of the
// type, configuration. Type "abc" without a number thus ends with 1 although a foreign type alone
// ends with 0. The configuration path does not exist, so a status of 0 shows that it was not read.
TEST_F(EntryTest, IdentityAndCommandLineOutcomes) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int want_status;
    std::string want_output;
  } cases[] = {
      {"foreign type: no configuration is read",
       {{"QUIL_RSU_TYPE", "abc"}, {"QUIL_RSU_NR", "1234"}},
       {"--config", "/nonexistent.yml"},
       0,
       "msg=\"This service is not available for traintype ABC\""},
      {"foreign type without number",
       {{"QUIL_RSU_TYPE", "abc"}},
       {},
       1,
       "level=fatal msg=\"rollingstock number fetch error\" error=\"environment variable not "
       "found\""},
      {"no type", {{"QUIL_RSU_NR", "1234"}}, {}, 1, "level=fatal msg=\"rsu type fetch error\""},
      {"empty type is found, and foreign",
       {{"QUIL_RSU_TYPE", ""}, {"QUIL_RSU_NR", "1234"}},
       {},
       0,
       "This service is not available for traintype"},
      {"lower-case ztr is accepted and reads the configuration",
       {{"QUIL_RSU_TYPE", "ztr"}, {"QUIL_RSU_NR", "1234"}},
       {"-config=/nonexistent.yml"},
       1,
       "msg=\"Cannot load configuration\""},
      {"malformed command line",
       {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}},
       {"--unknown"},
       2,
       "path to the configuration file"},
      {"help",
       {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}},
       {"-help"},
       0,
       "path to the configuration file"},
      // Help, the version and usage errors need no identity.
      {"help without identity", {}, {"--help"}, 0, "path to the configuration file"},
      {"malformed command line without identity", {}, {"--unknown"}, 2, "-config string"},
      {"version without identity",
       {},
       {"--version"},
       0,
       "dpx_ztr " DPX_ZTR_VERSION "\nbuild date: "},
      {"version with identity, other options not read",
       {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}},
       {"-config=/nonexistent.yml", "-version"},
       0,
       "\ncompiler: g++ "},
  };
  for (const auto& c : cases) {
    Process p(c.args, c.env);
    // No callback: each of these runs must end by itself.
    Outcome o = p.Wait();
    EXPECT_EQ(o.status, c.want_status) << c.name << "\n" << o.output;
    EXPECT_NE(o.output.find(c.want_output), std::string::npos) << c.name << "\n" << o.output;
  }
}

TEST_F(EntryTest, IncompleteConfigurationIsFatalAndLoggedInTheConfiguredForm) {
  // The logger is set up after loading and before validation, so this error must already appear as
  // JSON.
  std::string cfg = WriteConfig("  stdout_formatter: json\n", /*valid=*/false);
  Process p({"--config", cfg}, {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}});
  Outcome o = p.Wait();
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(o.output.find("\"message\":\"Configuration is incomplete\""), std::string::npos)
      << o.output;
  // The message must name the field, so that an operator knows what to fill in.
  EXPECT_NE(o.output.find("field VargroupName is empty and no default is available"),
            std::string::npos)
      << o.output;
}

// A configuration that passes its checks but that a start-up step cannot
// use: the service ends with that step's line and status 1.
TEST_F(EntryTest, AFailedStartUpStepIsFatal) {
  // An IPv4 prefix has at most 32 bits, so /33 cannot be used. Validation lets it pass and the
  // failure comes from Start.
  std::string cfg = WriteConfig("  stdout_formatter: json\n", /*valid=*/true,
                                "  upload_allowed_networks: [\"10.0.0.0/33\"]\n");
  Process p({"--config", cfg}, {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}});
  Outcome o = p.Wait();
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(
      o.output.find("\"level\":\"fatal\",\"message\":\"Cannot initialize health http router\""),
      std::string::npos)
      << o.output;
  // The refused value itself must be in the output, not just the step that failed.
  EXPECT_NE(o.output.find("10.0.0.0/33"), std::string::npos) << o.output;
}

TEST_F(EntryTest, TerminationSignalGivesOrderlyShutdownAndLaterSignalsAreIgnored) {
  struct Case {
    int sig;
    bool ignored_by_parent;  // as a shell does for a job started in the background
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGINT, true}};
  for (const auto& [sig, ignored_by_parent] : cases) {
    std::string cfg = WriteConfig();
    // An ignored disposition is inherited across exec.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    // The constructor has started the child by the time it returns, so the test process needs to
    // ignore the signal only around that one line and then gets its own handling back.
    if (ignored_by_parent) sigaction(sig, &ignore, &saved);
    Process p({"--config", cfg}, {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}});
    if (ignored_by_parent) sigaction(sig, &saved, nullptr);
    pid_t pid = p.pid();
    Outcome o = p.Wait([&](const std::string& out) {
      // Nothing is sent until the start line is out, so the signal meets a running service and not
      // one still starting.
      if (out.find("msg=\"Started dpx_ztr:") == std::string::npos) return false;
      kill(pid, sig);
      kill(pid, sig);  // a second signal during shutdown must not end the process early
      return true;
    });
    // Had the signal ended the process, Wait would report 143 for SIGTERM or 130 for SIGINT.
    EXPECT_EQ(o.status, 0) << o.output;
    auto received = o.output.find("received termination signal, shutting down...");
    auto done = o.output.find("msg=\"dpx_ztr service shutdown\"");
    // Both searches must succeed before the positions are compared: npos is the largest value, so
    // a missing shutdown line would otherwise pass as the later one.
    ASSERT_NE(received, std::string::npos) << o.output;
    ASSERT_NE(done, std::string::npos) << o.output;
    EXPECT_LT(received, done);
    EXPECT_NE(o.output.find("Started dpx_ztr on RSU ZTR 1234"), std::string::npos);
  }
}

// A key that nothing reads is said once at start, with its file and line;
// the service runs on with the defaults.
TEST_F(EntryTest, UnknownKeysAreLoggedOnceAtStart) {
  std::string cfg = WriteConfig();
  int lines = 0;
  {
    std::ifstream in(cfg);
    // Counted from the file as written, so the expected number follows when WriteConfig changes.
    for (std::string l; std::getline(in, l);) ++lines;
  }
  // The file ends in a newline, so the key gets a line of its own, number lines + 1.
  std::ofstream(cfg, std::ios::app) << "colour: blue\n";
  Process p({"--config", cfg}, {{"QUIL_RSU_TYPE", "ZTR"}, {"QUIL_RSU_NR", "1234"}});
  pid_t pid = p.pid();
  Outcome o = p.Wait([&](const std::string& out) {
    if (out.find("msg=\"Started dpx_ztr:") == std::string::npos) return false;
    // The service would run on, so it is stopped as soon as it has started; the unknown keys are
    // logged before that.
    kill(pid, SIGTERM);
    return true;
  });
  EXPECT_EQ(o.status, 0) << o.output;
  const std::string want = "level=warning msg=\"Unknown configuration key, ignored: " + cfg + ":" +
                           std::to_string(lines + 1) + ": colour\"";
  auto first = o.output.find(want);
  ASSERT_NE(first, std::string::npos) << want << "\n" << o.output;
  // Searches on from just behind the first match, so that match is not found again.
  EXPECT_EQ(o.output.find(want, first + 1), std::string::npos) << "said twice:\n" << o.output;
}

// Under systemd (Type=notify) the service says when it is ready, pings the
// watchdog while its loops turn, and says when it stops.
TEST_F(EntryTest, ServiceManagerNotifications) {
  const std::string path = (dir_ / "notify.sock").string();
  // The test plays the service manager. On a datagram socket one recv returns one whole message,
  // so the texts can be compared with ==.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf keeps the path within it and ends it with a zero.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bound before the service starts, or its first message would find no receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Returns the next message, or an empty string when none came within the limit.
  auto next = [fd](std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::string();
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };

  std::string cfg = WriteConfig();
  Process p({"--config", cfg}, {{"QUIL_RSU_TYPE", "ZTR"},
                                {"QUIL_RSU_NR", "1234"},
                                {"NOTIFY_SOCKET", path},
                                {"WATCHDOG_USEC", "1000000"}});
  // Readiness must be the first message, ahead of any watchdog ping.
  EXPECT_EQ(next(30000ms), "READY=1");
  // Pings every half second while the receive loop and the HTTP server answer.
  int pings = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       pings < 3 && std::chrono::steady_clock::now() < until;) {
    // The 1000000 microseconds given above are a timeout of one second. At two pings per second
    // three take about 1.5 s, well within the 10 s allowed.
    if (next(2000ms) == "WATCHDOG=1") ++pings;
  }
  EXPECT_EQ(pings, 3);
  kill(p.pid(), SIGTERM);
  bool stopping = false;
  // Pings sent before the signal took effect may still be queued ahead, so they are read and
  // dropped. An empty string, after 10 s of silence, ends the search.
  for (std::string n; !stopping && !(n = next(10000ms)).empty();) stopping = n == "STOPPING=1";
  EXPECT_TRUE(stopping);
  Outcome o = p.Wait();
  EXPECT_EQ(o.status, 0) << o.output;
  ::close(fd);
}

}  // namespace

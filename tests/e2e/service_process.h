// The dpx_ztr binary as a child process of an end-to-end test, with its
// output in a log file. The committed configurations name their files
// relative to the repository root, so the child runs there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dpx::e2e {

// A TCP port that was free a moment ago on loopback.
inline int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The value of an environment variable, empty when it is not set.
inline std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The service's environment: the train's identity, free ports for the
// listeners a test does not talk to, the test's own spool folder, then
// `extra`.
inline std::vector<std::string> ServiceEnv(const std::filesystem::path& spool,
                                           std::vector<std::string> extra,
                                           const std::string& rsu_number = "4711") {
  std::vector<std::string> env = {
      "QUIL_RSU_TYPE=ZTR",
      "QUIL_RSU_NR=" + rsu_number,
      "PATH=/usr/bin:/bin",
      "DPX_ZTR__EVENTS__LISTEN_PORT=" + std::to_string(FreeTCPPort()),
      "DPX_ZTR__METRICS__PROMETHEUS__PORT=" + std::to_string(FreeTCPPort()),
      "DPX_ZTR__SDIAG__PORT=" + std::to_string(FreeTCPPort()),
      "DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY=" + spool.string(),
  };
  for (auto& e : extra) env.push_back(std::move(e));
  return env;
}

class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const std::string& source_dir,
                 const std::vector<std::string>& env, std::filesystem::path log,
                 const std::string& config)
      : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(source_dir.c_str()) != 0) ::_exit(126);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--config"),
                      const_cast<char*>(config.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // SIGTERM, then the exit status (or -1 when it did not end in time).
  int Terminate(std::chrono::seconds limit) {
    if (!Running()) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Running()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Resident memory of the child in KiB (-1 when it is gone).
  long RSSKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

#if defined(DPX_ZTR_BINARY) && defined(DPX_SOURCE_DIR)
// The committed local configuration.
inline std::string LocalConfig() { return std::string(DPX_SOURCE_DIR) + "/configs/local.yml"; }

// The binary of this build, run from the repository root. Unless `env`
// names one, the outbox lives beside the log, so that no test sends what an
// earlier one left behind.
inline std::unique_ptr<ServiceProcess> StartService(std::vector<std::string> env,
                                                    std::filesystem::path log,
                                                    const std::string& config = LocalConfig()) {
  const std::string outbox_key = "DPX_ZTR__OUTBOX__DIRECTORY=";
  if (std::none_of(env.begin(), env.end(),
                   [&](const std::string& e) { return e.rfind(outbox_key, 0) == 0; })) {
    env.push_back(outbox_key + (log.parent_path() / "outbox").string());
  }
  return std::make_unique<ServiceProcess>(DPX_ZTR_BINARY, DPX_SOURCE_DIR, env, std::move(log),
                                          config);
}
#endif

}  // namespace dpx::e2e

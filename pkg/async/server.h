// The HTTP server runner: serves one handler on host:port in a task of its
// own and hands back a function that shuts the server down gracefully.
//
//   auto shutdown = async::StartServer(tasks, "", cfg.events.listen_port, router);
//   ...
//   shutdown();  // stops accepting, waits at most 10 s for running requests
//
// Every request must deliver its whole header within 10 seconds of its first
// byte (of the accept, for the first request of a connection); a client that
// trickles its header is cut off then, and each connection has a task of its
// own, so slow clients never hold up other requests. Oversize headers are
// answered 431, oversize bodies 413.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/async/task_counter.h"
#include "pkg/kdhttp/handler.h"

namespace dpx::async {

struct ServerOptions {
  // Deadline for the whole header of one request.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // How long the shutdown function waits for requests in progress.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // A stalled peer while a body is read or a response written.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // Connections served at once; further clients wait in the listen backlog.
  std::size_t max_connections = 256;
};

using ShutdownFunc = std::function<void()>;

// A started server; Shutdown() is what StartServer's function calls.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // The bound port (useful with port 0), or 0 when binding failed.
  virtual int Port() const = 0;
  // Stops accepting and waits for running requests (at most
  // shutdown_timeout). Safe to call more than once.
  virtual void Shutdown() = 0;
};

// Logs "HTTP interface starting on <host>:<port>" and starts serving `handler`
// in a task counted in `tasks`. An empty host means all interfaces. A server
// that cannot listen (port in use) logs "http server stopped unexpectedly",
// leaves the counter and the service goes on.
ShutdownFunc StartServer(TaskCounter& tasks, const std::string& host, int port,
                         std::shared_ptr<kdhttp::Handler> handler);

std::shared_ptr<HttpServer> StartServerWithOptions(TaskCounter& tasks, const std::string& host,
                                                   int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options);

}  // namespace dpx::async

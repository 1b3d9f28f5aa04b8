// The HTTP server runner: serves one handler on host:port and hands back a
// function that shuts the server down gracefully. The server accepts on the
// loop it is given (its listening socket is watched there, and what is
// waiting is accepted without blocking) and serves connections on workers
// of its own.
//
//   auto shutdown = async::StartServer(loop, tasks, "", cfg.events.listen_port, router);
//   ...
//   shutdown();  // stops accepting, waits at most 10 s for running requests
//
// Every request must deliver its whole header within 10 seconds of its first
// byte (of the accept, for the first request of a connection), its whole
// body within body_timeout, and take its answer within write_timeout; a
// client that trickles is cut off then.
//
// Connections are served by a pool of worker threads (at most
// max_connections, started as needed, with small stacks, ending again when
// idle for worker_idle_exit). When every worker
// is busy, the loop answers new connections itself, without blocking: requests that
// the handler marks reserved (the health routes) are served, everything else
// is answered 503 and closed; so clients that hold every slot never make the
// service look dead to a supervisor.
//
// Bodies: the handler's Policy gives each request's limit (the router: none
// for health, unknown paths and unregistered methods). A body over its limit
// is answered 413 from its Content-Length, unread; all bodies being read or
// handled at once share body_budget_bytes, taken as their bytes arrive (a
// client that sends a header and then nothing holds none of it), and a
// request whose body finds no room is answered 503. The Policy may also
// name the clients a route serves (a refused client's request reaches the
// handler without its body, which is never read) and how many requests one
// client address may have in progress on it (more are answered 503). Oversize headers are answered
// 431 (a line counts its line ending), oversize request lines 414. Range headers are ignored. Every
// refused request closes its connection, so that its body is never taken
// for the next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/async/dispatcher.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/kdhttp/handler.h"

namespace dpx::async {

// Starts fn on a thread of its own; an error when no thread could be made.
using ThreadStarter = std::function<errors::Error(std::function<void()> fn)>;

struct ServerOptions {
  // Deadline for the whole header of one request.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // How long the shutdown function waits for requests in progress.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(10)};
  // How long a kept-alive connection may wait for its next request; also
  // advertised in the Keep-Alive header (in whole seconds).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
  // A stalled peer while a body is read or a response written.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Deadline for the whole body of one request, from the end of its header.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Deadline for writing the whole answer of one request.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 64 * 1024;
  // Body limit for requests whose handler states none of its own.
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // All bodies being read or handled at once, together.
  std::size_t body_budget_bytes = 32 * 1024 * 1024;
  // Connections served at once, each by a worker thread of its own.
  std::size_t max_connections = 256;
  // Connections the loop holds while every worker is busy; the
  // oldest that has sent nothing is dropped for a new one.
  std::size_t max_reserved_connections = 128;
  // Deadline for one such connection's whole exchange.
  std::chrono::milliseconds reserved_timeout{std::chrono::seconds(2)};
  // Stack of each worker thread: half the usual 8 MiB. cpp-httplib matches
  // multipart part headers (up to its 8 KiB line limit) with regular
  // expressions that recurse once per character; they need some 3 MiB.
  std::size_t worker_stack_bytes = 4 * 1024 * 1024;
  // A worker that has waited this long for a connection ends, unless it is
  // one of the last spare_workers: a burst of clients leaves no threads and
  // stacks behind.
  std::chrono::milliseconds worker_idle_exit{std::chrono::seconds(60)};
  std::size_t spare_workers = 4;
  // Starts worker threads; empty: threads with worker_stack_bytes of stack.
  ThreadStarter start_thread;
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
  // The part of body_budget_bytes taken by bodies being read or handled.
  virtual std::size_t BodyBytesInFlight() const = 0;
  // Worker threads running, busy or idle.
  virtual std::size_t Workers() const = 0;
};

// Logs "HTTP interface starting on <host>:<port>" and starts serving `handler`,
// accepting on `loop`, in a task counted in `tasks` until shutdown. An empty
// host means all interfaces: IPv6 and IPv4 on [::] where the host has IPv6,
// IPv4 on 0.0.0.0 otherwise. A server that cannot listen (port in use) logs
// "http server stopped unexpectedly", leaves the counter and the service goes
// on. The server must be shut down before the loop stops.
ShutdownFunc StartServer(Dispatcher& loop, TaskCounter& tasks, const std::string& host, int port,
                         std::shared_ptr<kdhttp::Handler> handler);

std::shared_ptr<HttpServer> StartServerWithOptions(Dispatcher& loop, TaskCounter& tasks,
                                                   const std::string& host, int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options);

// The same on an EventLoop of the server's own, stopped by Shutdown: for
// test stand-ins of peers that have no loop to share. The service passes
// its loop.
std::shared_ptr<HttpServer> StartServerWithOptions(TaskCounter& tasks, const std::string& host,
                                                   int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options);

}  // namespace dpx::async

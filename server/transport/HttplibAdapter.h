// Every use of httplib's internals, in one place.
//
// Connections reads requests whole; httplib parses, routes and answers
// them. Joining the two takes parts of httplib that are not its public
// interface, and that its releases change: the private virtual
// Server::process_and_close_socket is overridden to take each accepted
// socket, the protected Server::process_request is called on a Stream of
// ours, the protected svr_sock_ is read to widen the backlog and to close
// the listening socket, and TaskQueue and Stream are implemented. An
// upgrade of httplib is to stop at the check below, not anywhere else.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "Connections.h"

#ifndef CPPHTTPLIB_VERSION
#error \
    "HttplibAdapter.h: httplib.h did not define CPPHTTPLIB_VERSION; this adapter is written for httplib 0.11"
#endif

namespace kelvo::server::adapter {
constexpr bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}
}  // namespace kelvo::server::adapter

static_assert(
    kelvo::server::adapter::StartsWith(CPPHTTPLIB_VERSION, "0.11."),
    "HttplibAdapter is written for httplib 0.11.x, and this is httplib " CPPHTTPLIB_VERSION
    ". Check against the new httplib.h: Server::process_and_close_socket(socket_t) "
    "(private virtual, overridden), Server::process_request(Stream&, bool close_connection, "
    "bool& connection_closed, const std::function<void(Request&)>&) (protected, called), "
    "Server::svr_sock_ (protected std::atomic<socket_t>), Server::new_task_queue and "
    "TaskQueue::enqueue/shutdown, and Stream's pure virtual functions; then update "
    "HttplibAdapter.* and the version here.");

namespace kelvo::server {

// httplib's server with each accepted socket handed to Connections.
class HandOverServer : public httplib::Server {
 public:
  HandOverServer();
  ~HandOverServer() override;
  // Starts the event and worker threads; before Serve.
  void Start(const ConnectionLimits& limits, RefusalWording wording,
             Connections::RefusalSink refused);
  // Widens the listen backlog of the bound socket (httplib's is 5).
  void SetBacklog(int backlog);
  // Stops accepting (the listening socket closed, so that a connect is
  // refused at once) and drains the connections within `within`; safe
  // from any thread.
  void Drain(std::chrono::milliseconds within);
  // After the accept loop has ended: a drain asked for runs to its end,
  // then the threads are joined.
  void Finish();
  // Stops accepting, then closes every connection; safe from any thread, more than once.
  void Halt();
  ConnectionCounts Counts() { return connections_ ? connections_->Counts() : ConnectionCounts{}; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // httplib's stop() does nothing before its accept loop runs; this closes
  // the socket whenever it is open, so that the loop ends or never starts.
  void StopAccepting();
  std::unique_ptr<Connections> connections_;
  std::atomic<bool> drainAsked_{false};
};

// On a worker thread, once httplib has written an answer: whether it failed
// to reach the client (the connection was cut by a drain, or its client left).
bool AnswerLost();

// The body of the request this worker is processing, where the connection
// layer read it; `owner` keeps those bytes for as long as it is held. For a
// route registered with a content reader, whose body httplib does not read
// (and so does not copy); empty outside a request.
struct RequestBody {
  std::string_view bytes;
  std::shared_ptr<const RequestBytes> owner;
};
RequestBody CurrentRequestBody();

}  // namespace kelvo::server

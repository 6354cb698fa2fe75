/*
 * Lets httplib accept sockets and process requests while Connections does the reading in between.
 * Each accepted socket goes through the task queue, on the accept thread, to
 * process_and_close_socket, which hands it to Connections. A worker later runs the processor built
 * in Start: httplib parses the request from memory through a RequestStream and writes the answer
 * to the socket. Two thread-local variables tell code on that worker which request it serves and
 * whether its answer was lost. A socket that arrives before Start is closed unanswered.
 */
#include "HttplibAdapter.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kelvo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Cleared when the next RequestStream is built, so it can still be read after process_request
// returns.
thread_local bool answerLost = false;                   // for the answer this worker writes
thread_local const CompleteRequest* current = nullptr;  // the request this worker processes

// One complete request in memory for httplib to process; answers go to the socket.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(CompleteRequest& request)
      : fd_(request.fd),
        in_(request.bytes),
        writeTimeout_(request.writeTimeout),
        continued_(request.continued) {
    answerLost = false;
  }

  bool is_readable() const override { return pos_ < Size(); }
  bool is_writable() const override { return Wait(POLLOUT, writeTimeout_); }

  // Returns 0 once the bytes are used up: with 100 held and 90 read, a call for 4096 gets 10, the
  // next 0.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, Size() - pos_);
    std::copy_n(in_->data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Reported as written in full, so that httplib goes on to the real answer.
    if (continued_ && std::string_view(ptr, size).rfind("HTTP/1.1 100 ", 0) == 0) {
      continued_ = false;
      return static_cast<ssize_t>(size);
    }
    // One deadline for the whole call, so a client taking a few bytes at a time cannot extend it:
    // after 20 of 30 seconds, the next wait gets 10.
    auto deadline = Clock::now() + writeTimeout_;
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left is tested before Wait because poll takes a negative timeout as endless.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || left.count() <= 0 ||
          !Wait(POLLOUT, left)) {
        answerLost = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  size_t Size() const { return in_ ? in_->size() : 0; }
  bool Wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    // An error or hang-up without the event asked for counts as not ready, like a timeout.
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & events);
  }

  // On failure ip and port keep the caller's values. The numeric flags avoid a name lookup.
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(fd_, sa, &len) : getsockname(fd_, sa, &len)) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }

  int fd_;
  std::shared_ptr<const RequestBytes> in_;
  size_t pos_ = 0;
  std::chrono::milliseconds writeTimeout_;
  bool continued_;
};

// httplib's accept loop enqueues each socket; taking it over is quick, so
// it runs on the accept thread at once.
class HandOverQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

bool AnswerLost() { return answerLost; }

// The view points into the request's memory; the shared pointer beside it keeps that alive after
// the answer. Outside a request the result is empty.
RequestBody CurrentRequestBody() {
  if (!current || !current->bytes) return {};
  std::string_view all = current->bytes->view();
  return {all.substr(std::min(current->bodyStart, all.size())), current->bytes};
}

HandOverServer::HandOverServer() {
  new_task_queue = [] { return new HandOverQueue; };
}

HandOverServer::~HandOverServer() { Halt(); }

void HandOverServer::Start(const ConnectionLimits& limits, RefusalWording wording,
                           Connections::RefusalSink refused) {
  set_keep_alive_max_count(limits.keepAliveMax);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
  connections_ = std::make_unique<Connections>(
      limits,
      [this](CompleteRequest& request) {
        RequestStream stream(request);
        bool closed = false;
        current = &request;
        // Either a failed process_request or closed being set makes Connections close the socket.
        bool kept = process_request(stream, request.last, closed, nullptr) && !closed;
        current = nullptr;
        return kept;
      },
      std::move(wording), std::move(refused));
}

void HandOverServer::SetBacklog(int backlog) { ::listen(svr_sock_, backlog); }

void HandOverServer::StopAccepting() {
  // The exchange gives the descriptor to one caller, so Drain followed by Halt closes it once.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);  // wakes the accept loop
  ::close(sock);
}

void HandOverServer::Drain(std::chrono::milliseconds within) {
  // Asked before the socket closes, so that Finish, after the accept loop, waits.
  drainAsked_ = true;
  StopAccepting();
  if (connections_) connections_->Drain(within);
}

void HandOverServer::Finish() {
  if (!drainAsked_ || !connections_) return;
  connections_->AwaitDrain();
  connections_->Stop();
}

void HandOverServer::Halt() {
  StopAccepting();
  if (connections_) connections_->Stop();
}

bool HandOverServer::process_and_close_socket(socket_t sock) {
  if (!connections_) {
    close(sock);
    return false;
  }
  connections_->Adopt(sock);
  return true;
}

}  // namespace kelvo::server

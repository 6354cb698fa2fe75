// Connection handling in front of httplib's request processing.
//
// httplib's accept loop hands each socket over; from then on one event
// thread reads every connection's request line, headers and body against
// deadlines, and a request goes to a worker only when all of it is in
// memory. So a slow, idle or half-sent client holds a socket and its
// buffer, never a worker; refusals that the headers decide (413, 431, busy)
// are answered by the event thread at once.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Messages.h"

namespace kelvo::server {

struct ConnectionLimits {
  int workers = 16;                               // requests processed at once
  size_t queue = 1024;                            // complete requests waiting for a worker
  size_t maxConnections = 4096;                   // open connections, idle ones included
  size_t maxHeader = 16 * 1024;                   // request line and headers together
  size_t maxBody = 32u << 20;                     // the Content-Length accepted
  size_t bufferBudget = 512u << 20;               // request bytes held in memory, all connections
  size_t keepAliveMax = 100;                      // requests on one connection
  std::chrono::milliseconds headerTimeout{5000};  // first byte to the end of the headers
  std::chrono::milliseconds bodyTimeout{30000};   // longest wait for the next body byte
  std::chrono::milliseconds idleTimeout{5000};    // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{30000};  // sending one answer
};

// What the event thread read of a request before refusing it.
struct RefusedRequest {
  std::string remote;  // the peer's address
  std::string method;
  std::string path;
  int64_t contentLength = 0;
  int status = 0;
  std::string reason;
  size_t answerBytes = 0;  // the answer's body
};

class Connections {
 public:
  // Processes one complete request read from the stream; closeConnection
  // asks for the last request on the connection. Returns false when the
  // connection is to be closed.
  using Processor = std::function<bool(httplib::Stream& stream, bool closeConnection)>;
  // Told of every refusal the event thread decides, on a thread of its own
  // (so that a slow database never holds up the event thread), before the
  // answer is sent.
  using RefusalSink = std::function<void(const RefusedRequest&)>;

  Connections(ConnectionLimits limits, Processor process, RefusalSink refused);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes over an accepted socket; safe from any thread.
  void Adopt(int fd);
  // Closes every connection and joins the threads.
  void Stop();

  struct Conn;

 private:
  // The answer goes out once the refusal is recorded, as for a request a
  // worker refuses; the recorder holds a copy of the socket for it.
  struct Refusal {
    RefusedRequest request;
    int fd = -1;
    std::string answer;
  };

  void EventLoop();
  void WorkerLoop();
  void RecorderLoop();
  void TakeIncoming();
  void OnReadable(Conn& c);
  void Advance(Conn& c);
  void Dispatch(Conn& c);
  void Serve(std::unique_ptr<Conn> c);
  // Answers with the catalog's text for `why` and closes; the record keeps its English reason.
  void Refuse(Conn& c, Reason why, std::string_view detail = {});
  void Close(Conn& c);
  void SweepDeadlines();
  void Wake();
  bool Stopping();

  ConnectionLimits limits_;
  Processor process_;
  RefusalSink refused_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: incoming sockets or connections back from workers
  bool stopping_ = false;
  // Held through a whole Stop: a second caller returns only once the
  // threads are joined, so a destructor after Halt on another thread is safe.
  std::mutex stopMutex_;

  std::mutex incomingMutex_;
  std::vector<std::unique_ptr<Conn>> incoming_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::unique_ptr<Conn>> queue_;

  std::vector<std::unique_ptr<Conn>> open_;  // the event thread's alone

  std::mutex refusalMutex_;
  std::condition_variable refusalReady_;
  std::deque<Refusal> refusals_;
  size_t unrecorded_ = 0;  // refusals beyond the bound of those waiting
  bool recorderDone_ = false;
  std::thread recorder_;
  std::atomic<size_t> buffered_{0};  // request bytes read and not yet processed

  std::vector<std::thread> workers_;
  std::thread events_;
};

// httplib's server with each accepted socket handed to Connections.
class HandOverServer : public httplib::Server {
 public:
  HandOverServer();
  ~HandOverServer() override;
  // Starts the event and worker threads; before Serve.
  void Start(const ConnectionLimits& limits, Connections::RefusalSink refused);
  // Widens the listen backlog of the bound socket (httplib's is 5).
  void SetBacklog(int backlog);
  // Stops accepting, then closes every connection; safe from any thread, more than once.
  void Halt();

 private:
  bool process_and_close_socket(socket_t sock) override;
  std::unique_ptr<Connections> connections_;
};

// Where a request's head ends and what it declares, read from the bytes so far.
struct RequestHead {
  size_t headEnd = 0;  // bytes of request line and headers with the blank line; 0: incomplete
  std::string path;
  bool hasLength = false;
  bool lengthValid = true;
  bool chunked = false;
  bool expectsContinue = false;
  uint64_t contentLength = 0;
};
RequestHead ReadRequestHead(const std::string& bytes);

// Every connection is a descriptor: takes all the system allows the process.
void RaiseDescriptorLimit();

}  // namespace kelvo::server

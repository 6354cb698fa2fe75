// Connection handling in front of the HTTP request processing.
//
// The accept loop hands each socket over; from then on one event thread
// reads every connection's request line, headers and body against
// deadlines, and a request goes to a worker only when all of it is in
// memory. So a slow, idle or half-sent client holds a socket and its
// buffer, never a worker; refusals that the headers decide (413, 431, busy)
// are answered by the event thread at once. A stop may drain first: the
// event loop goes on reading and answering what is in progress, but takes
// no new request.
//
// This layer knows sockets and HTTP framing only: what a refusal says is
// the service's (RefusalWording), and the HTTP library it hands complete
// requests to is reached through HttplibAdapter.h alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Deadlines.h"

namespace kelvo::server {

// The refusals this layer decides itself, from what it has read of a
// request and from its own bounds.
enum class TransportRefusal {
  TooManyConnections,  // detail: the connections the server holds at most
  ClientCap,           // detail: the connections one client address may hold
  HeaderTooLarge,      // detail: the bytes a head may have
  HeaderTimeout,       // detail: the milliseconds a head may take
  BodyStalled,         // detail: the milliseconds a body may go without a byte
  BodyTooSlow,         // detail: the bytes a second a body must average
  BodyTimeout,         // detail: the milliseconds this body was given in all
  NoContentLength,
  BadContentLength,
  UploadTooLarge,  // detail: the bytes a body may have
  ServerBusy,
};

// What a refusal is answered with.
struct RefusalAnswer {
  int status = 0;
  std::string body;    // the answer's body, as the client shows it
  std::string reason;  // the short reason the log and the records keep
};
// The service's words for a refusal.
using RefusalWording = std::function<RefusalAnswer(TransportRefusal why, uint64_t detail)>;

// How fast a request body must come, once its head is in. A body is
// measured in windows: the first one `grace` longer, each must bring
// minRate × window bytes (else 408). The whole body has its declared
// megabytes times perMegabyte, never less than floor (else 408).
struct BodyLimits {
  size_t minRate = 1024;  // bytes a second; 0: no rate rule
  std::chrono::milliseconds window{30000};
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds perMegabyte{60000};
  std::chrono::milliseconds floor{60000};
};

struct ConnectionLimits {
  int workers = 16;              // requests processed at once
  size_t queue = 1024;           // complete requests waiting for a worker
  size_t maxConnections = 4096;  // open connections, idle ones included
  // Open connections from one client address; 0: ClientShare(maxConnections).
  size_t maxPerClient = 0;
  size_t maxHeader = 16 * 1024;                   // request line and headers together
  size_t maxBody = 32u << 20;                     // the Content-Length accepted
  size_t bufferBudget = 512u << 20;               // request bytes held in memory, all connections
  size_t keepAliveMax = 100;                      // requests on one connection
  std::chrono::milliseconds headerTimeout{5000};  // first byte to the end of the headers
  std::chrono::milliseconds bodyTimeout{30000};   // longest wait for the next body byte
  BodyLimits body;
  std::chrono::milliseconds idleTimeout{5000};    // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{30000};  // sending one answer
};

// The connections one client address may hold by default: an eighth of
// them, so that at least eight addresses must hold theirs together to fill
// the server; at least 32 (all of them when there are fewer), so that a
// small server still takes an office behind one address.
size_t ClientShare(size_t maxConnections);

// The connections at one moment, by what each is doing; for the metrics.
struct ConnectionCounts {
  size_t waiting = 0;  // idle, between requests
  size_t head = 0;     // the request line and headers arriving
  size_t body = 0;     // the body arriving
  size_t queued = 0;   // complete, waiting for a worker
  size_t working = 0;  // at a worker
  size_t closing = 0;  // answered or refused, being closed
  size_t bufferedBytes = 0;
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

// One request's bytes, head and body, in one piece of memory sized once
// from its Content-Length (within the upload limit), so that a large body
// is never grown and copied while it arrives. Its pages are touched only
// as bytes come.
class RequestBytes {
 public:
  explicit RequestBytes(size_t capacity) : data_(new char[capacity]), capacity_(capacity) {}
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;

  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Where the next bytes go, at most room() of them; then Grew(n).
  char* end() { return data_.get() + size_; }
  void Grew(size_t n) { size_ += std::min(n, room()); }
  // Copies at most room() bytes; returns how many.
  size_t Append(std::string_view bytes);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_;
};

// One request read whole, for a worker to process and answer on its socket.
struct CompleteRequest {
  int fd = -1;
  // Request line, headers and body; shared with whoever keeps the body
  // beyond the answer (a conversion that runs late).
  std::shared_ptr<RequestBytes> bytes;
  size_t bodyStart = 0;    // where the body begins in bytes
  bool last = false;       // the connection's last request: answer "Connection: close"
  bool continued = false;  // "100 Continue" was sent already: the processor's own is dropped
  std::chrono::milliseconds writeTimeout{30000};
};

class Connections {
 public:
  // Processes one complete request and answers it on its socket. Returns
  // false when the connection is to be closed.
  using Processor = std::function<bool(CompleteRequest& request)>;
  // Told of every refusal the event thread decides, on a thread of its own
  // (so that a slow database never holds up the event thread), before the
  // answer is sent.
  using RefusalSink = std::function<void(const RefusedRequest&)>;

  Connections(ConnectionLimits limits, Processor process, RefusalWording wording,
              RefusalSink refused);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes over an accepted socket; safe from any thread.
  void Adopt(int fd);
  // Takes no new request: idle connections are closed at once, and every
  // request in progress (being read, queued or at a worker) is finished and
  // answered with "Connection: close". After `within` what is left is cut.
  // Returns at once; safe from any thread, once.
  void Drain(std::chrono::milliseconds within);
  // Returns once a drain asked for has ended, or Stop was called.
  void AwaitDrain();
  // Closes every connection and joins the threads; a drain still running
  // is ended first, what is left of it cut.
  void Stop();
  // Counted by the event thread when asked, so that nothing is counted
  // while nobody asks; waits at most a second for it.
  ConnectionCounts Counts();

  struct Conn;

 private:
  // The answer goes out once the refusal is recorded, as for a request a
  // worker refuses; the recorder holds a copy of the socket for it.
  struct Refusal {
    RefusedRequest request;
    int fd = -1;
    std::string answer;
  };
  enum class RunState { Serving, Draining, Stopping };
  // The event thread's account of a drain, for its two log lines.
  struct DrainTally {
    bool started = false;
    std::chrono::steady_clock::time_point start, deadline;
    size_t answeredBefore = 0;  // the workers' answers when it started
    size_t refused = 0;         // answered by the event thread meanwhile
    size_t abandoned = 0;       // closed by their clients before the end
    size_t idleClosed = 0;
  };

  void EventLoop();
  // Waits at most timeoutMs (-1: until woken) and reads what is ready.
  void PollEvents(int timeoutMs);
  int MsToNextDeadline();
  void WorkerLoop();
  void RecorderLoop();
  void TakeIncoming();
  // A connection just accepted takes a slot, or is refused for the bounds.
  void Admit(Conn& c, bool& polledAtCap);
  // A client's share counts the connections this thread holds: one whose
  // request is at a worker is given back, and taken again on its return.
  // So a client that closes a connection just answered and opens the next
  // is not counted twice while the answered one is on its way back.
  void TakeClientSlot(Conn& c);
  void LeaveClientSlot(Conn& c);
  void OnReadable(Conn& c);
  void Advance(Conn& c);
  // False when the memory for the request cannot be had.
  bool StartBody(Conn& c);
  void Dispatch(Conn& c);
  void Serve(std::unique_ptr<Conn> c);
  // Answers with the service's words for `why` and closes; the record keeps its English reason.
  void Refuse(Conn& c, TransportRefusal why, uint64_t detail = 0);
  void Close(Conn& c);
  // The connection's next deadline into the heap, unless one at or before it is there.
  void Arm(Conn& c);
  void ExpireDeadlines();
  void BodyDue(Conn& c, std::chrono::steady_clock::time_point now);
  // One turn of a drain: idle connections closed, and the end once nothing
  // is in progress or the time is up.
  void DrainStep();
  void StartDrain(std::chrono::milliseconds within);
  void CloseIfIdle(uint64_t id);
  size_t BeingRead() const;
  bool Drained() const;
  size_t CutTheRest();
  void EndDrain(const char* how, size_t cut);
  void Wake();
  void PublishCounts();
  RunState State();
  bool Stopping() { return State() == RunState::Stopping; }

  ConnectionLimits limits_;
  Processor process_;
  RefusalWording wording_;
  RefusalSink refused_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: incoming sockets or connections back from workers
  // Held through a whole Stop: a second caller returns only once the
  // threads are joined, so a destructor after Halt on another thread is safe.
  std::mutex stopMutex_;
  bool joined_ = false;

  std::mutex incomingMutex_;  // also guards the run state and the drain's orders
  std::vector<std::unique_ptr<Conn>> incoming_;
  RunState state_ = RunState::Serving;
  std::chrono::milliseconds drainWithin_{0};
  bool hurried_ = false;  // Stop during a drain: cut what is left now
  std::condition_variable stateChanged_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::unique_ptr<Conn>> queue_;
  std::vector<int> atWork_;  // sockets of the requests the workers hold
  size_t answered_ = 0;      // requests the workers have processed

  // The event thread's alone.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> open_;  // by id
  std::vector<uint64_t> closed_;                              // closed this turn, freed at its end
  uint64_t nextId_ = 0;
  Deadlines<uint64_t> deadlines_;
  size_t admitted_ = 0;  // connections holding a slot, those at the workers included
  std::unordered_map<std::string, size_t> perClient_;  // client slots by address
  size_t away_ = 0;                                    // handed to the workers and not back yet
  DrainTally drain_;

  std::mutex refusalMutex_;
  std::condition_variable refusalReady_;
  std::deque<Refusal> refusals_;
  size_t unrecorded_ = 0;  // refusals beyond the bound of those waiting
  bool recorderDone_ = false;
  std::thread recorder_;
  std::atomic<size_t> buffered_{0};  // request bytes read and not yet processed

  std::mutex countsMutex_;
  std::condition_variable countsReady_;
  std::atomic<uint64_t> countsAsked_{0};
  uint64_t countsDone_ = 0;
  ConnectionCounts counts_;

  std::vector<std::thread> workers_;
  std::thread events_;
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

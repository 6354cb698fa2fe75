#include "Connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelvo::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Refused connections are kept this long after the answer, reading what the
// client still sends, so that closing does not reset the answer away.
constexpr milliseconds kLinger{1000};
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxWaitingRefusals = 10000;
// The longest epoll wait, so that a clock far off never overflows the count.
constexpr milliseconds kLongestWait{3600 * 1000};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// The end of the head: just past the first empty line, or 0.
size_t HeadEnd(const std::string& bytes, size_t from) {
  for (size_t i = bytes.find('\n', from); i != std::string::npos; i = bytes.find('\n', i + 1)) {
    if (i >= 1 && bytes[i - 1] == '\n') return i + 1;
    if (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') return i + 1;
  }
  return 0;
}

std::string RequestPath(const std::string& bytes) {
  size_t a = bytes.find(' ');
  size_t lineEnd = bytes.find('\n');
  if (a == std::string::npos || a > lineEnd) return "";
  size_t b = bytes.find_first_of(" ?\r\n", a + 1);
  return bytes.substr(a + 1, (b == std::string::npos ? bytes.size() : b) - a - 1);
}

// The request line's first word, bounded: it only goes into the log.
std::string RequestMethod(const std::string& bytes) {
  size_t end = bytes.find_first_of(" \r\n");
  if (end == std::string::npos || end > 16) return "";
  return bytes.substr(0, end);
}

std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char host[NI_MAXHOST] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return "";
  return host;
}

void ReadHeader(const std::string& name, const std::string& value, RequestHead& head) {
  if (name == "transfer-encoding") {
    head.chunked = Lower(value).find("chunked") != std::string::npos;
  } else if (name == "expect") {
    head.expectsContinue = Lower(value) == "100-continue";
  } else if (name == "content-length") {
    bool digits =
        !value.empty() && value.size() <= 18 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    uint64_t n = digits ? std::stoull(value) : 0;
    // Two lengths that disagree frame the body two ways: refused.
    if (!digits || (head.hasLength && n != head.contentLength)) head.lengthValid = false;
    head.hasLength = true;
    head.contentLength = n;
  }
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SendAnswer(int fd, const std::string& answer) {
  [[maybe_unused]] ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
}

uint64_t Ms(milliseconds d) { return static_cast<uint64_t>(std::max<int64_t>(0, d.count())); }

}  // namespace

size_t RequestBytes::Append(std::string_view bytes) {
  size_t n = std::min(bytes.size(), room());
  std::copy_n(bytes.data(), n, end());
  size_ += n;
  return n;
}

size_t ClientShare(size_t maxConnections) {
  return std::max(maxConnections / 8, std::min<size_t>(maxConnections, 32));
}

RequestHead ReadRequestHead(const std::string& bytes) {
  RequestHead head;
  head.path = RequestPath(bytes);
  head.headEnd = HeadEnd(bytes, 0);
  if (!head.headEnd) return head;
  size_t line = bytes.find('\n') + 1;
  while (line < head.headEnd) {
    size_t end = bytes.find('\n', line);
    std::string text = bytes.substr(line, end - line);
    size_t colon = text.find(':');
    if (colon != std::string::npos)
      ReadHeader(Lower(Trim(text.substr(0, colon))), Trim(text.substr(colon + 1)), head);
    line = end + 1;
  }
  return head;
}

void RaiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

struct Connections::Conn {
  enum class Phase { Waiting, Head, Body, Working, Closing };
  uint64_t id = 0;  // the key in open_ and in the deadlines
  int fd = -1;
  Phase phase = Phase::Waiting;
  std::string in;  // the head as it arrives; after a request, what follows it
  // From the end of the head: the whole request, sized from its length.
  std::shared_ptr<RequestBytes> request;
  size_t scanned = 0;  // bytes already searched for the end of the head
  RequestHead head;
  size_t requests = 0;
  bool continued = false;      // "100 Continue" sent for this request
  bool adopted = false;        // on the way in from the accept loop
  bool admitted = false;       // holds one of the server's slots
  bool clientSlot = false;     // holds one of its client's, as it does but at a worker
  std::string peer;            // the client's address
  Clock::time_point deadline;  // of every phase but the body's
  // The body's: its last byte, the end of its rate window and of its time in all.
  Clock::time_point lastByte, windowEnd, bodyDeadline;
  size_t windowFrom = 0;  // bytes in when the window began
  milliseconds bodyAllowed{0};
  Deadlines<uint64_t>::Slot timer;

  // Bytes of the request read so far, and all the connection holds.
  size_t Received() const { return request ? request->size() : in.size(); }
  size_t Held() const { return in.size() + (request ? request->size() : 0); }
  // Gives up what it holds; returns how many bytes that was.
  size_t Drop() {
    size_t held = Held();
    in.clear();
    in.shrink_to_fit();
    request.reset();
    return held;
  }
};

Connections::Connections(ConnectionLimits limits, Processor process, RefusalWording wording,
                         RefusalSink refused)
    : limits_(limits),
      process_(std::move(process)),
      wording_(std::move(wording)),
      refused_(std::move(refused)) {
  if (!wording_) throw std::invalid_argument("connection handling needs the refusals' wording");
  if (limits_.maxPerClient == 0) limits_.maxPerClient = ClientShare(limits_.maxConnections);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot set up connection handling");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  recorder_ = std::thread([this] { RecorderLoop(); });
  events_ = std::thread([this] { EventLoop(); });
  for (int i = 0; i < std::max(1, limits_.workers); ++i)
    workers_.emplace_back([this] { WorkerLoop(); });
}

Connections::~Connections() {
  Stop();
  close(epoll_);
  close(wake_);
}

void Connections::Adopt(int fd) {
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->adopted = true;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (state_ != RunState::Stopping) {
      incoming_.push_back(std::move(c));
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  Wake();
}

void Connections::Drain(milliseconds within) {
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (state_ != RunState::Serving) return;
    state_ = RunState::Draining;
    drainWithin_ = within;
  }
  Wake();
}

void Connections::AwaitDrain() {
  std::unique_lock<std::mutex> lock(incomingMutex_);
  stateChanged_.wait(lock, [&] { return state_ == RunState::Stopping; });
}

void Connections::Stop() {
  std::lock_guard<std::mutex> whole(stopMutex_);
  if (joined_) return;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    // A drain is ended by the event thread, which cuts what is left.
    if (state_ == RunState::Draining)
      hurried_ = true;
    else
      state_ = RunState::Stopping;
    stateChanged_.notify_all();
  }
  Wake();
  events_.join();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueReady_.notify_all();
  }
  for (auto& w : workers_) w.join();
  {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    recorderDone_ = true;
  }
  refusalReady_.notify_all();
  recorder_.join();
  for (auto& [id, c] : open_)
    if (c->fd >= 0) close(c->fd);
  for (auto& c : queue_) close(c->fd);
  for (auto& c : incoming_) close(c->fd);
  open_.clear();
  queue_.clear();
  incoming_.clear();
  joined_ = true;
}

void Connections::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

Connections::RunState Connections::State() {
  std::lock_guard<std::mutex> lock(incomingMutex_);
  return state_;
}

// A turn costs what happened in it: the sockets that are ready, the
// deadlines that came due, the connections closed. Between turns the
// thread sleeps until the nearest deadline.
void Connections::EventLoop() {
  while (!Stopping()) {
    PollEvents(MsToNextDeadline());
    TakeIncoming();
    ExpireDeadlines();
    DrainStep();
    PublishCounts();
    // Connections closed above are freed only now, after the last event naming them.
    for (uint64_t id : closed_) open_.erase(id);
    closed_.clear();
  }
}

ConnectionCounts Connections::Counts() {
  std::unique_lock<std::mutex> lock(countsMutex_);
  uint64_t ticket = ++countsAsked_;
  Wake();
  countsReady_.wait_for(lock, std::chrono::seconds(1), [&] { return countsDone_ >= ticket; });
  return counts_;
}

void Connections::PublishCounts() {
  uint64_t asked = countsAsked_;
  {
    std::lock_guard<std::mutex> lock(countsMutex_);
    if (countsDone_ >= asked) return;
  }
  ConnectionCounts n;
  for (const auto& [id, p] : open_) {
    if (p->fd < 0) continue;
    switch (p->phase) {
      case Conn::Phase::Waiting:
        ++n.waiting;
        break;
      case Conn::Phase::Head:
        ++n.head;
        break;
      case Conn::Phase::Body:
        ++n.body;
        break;
      case Conn::Phase::Working:
        ++n.working;
        break;
      case Conn::Phase::Closing:
        ++n.closing;
        break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    n.queued = queue_.size();
    n.working += atWork_.size();
  }
  n.bufferedBytes = buffered_;
  std::lock_guard<std::mutex> lock(countsMutex_);
  counts_ = n;
  countsDone_ = asked;
  countsReady_.notify_all();
}

void Connections::PollEvents(int timeoutMs) {
  epoll_event events[256];
  int n = epoll_wait(epoll_, events, 256, timeoutMs);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr) OnReadable(*static_cast<Conn*>(events[i].data.ptr));
  }
}

int Connections::MsToNextDeadline() {
  std::optional<Clock::time_point> next = deadlines_.Next();
  if (drain_.started && (!next || drain_.deadline < *next)) next = drain_.deadline;
  if (!next) return -1;  // woken by what changes that
  auto left = std::chrono::ceil<milliseconds>(*next - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), kLongestWait).count());
}

void Connections::TakeIncoming() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
  std::vector<std::unique_ptr<Conn>> batch;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    batch.swap(incoming_);
  }
  // Those back from the workers first: a client that has closed one of
  // them is then seen to have done so before its new ones are counted.
  std::stable_partition(batch.begin(), batch.end(), [](const auto& c) { return !c->adopted; });
  bool polledAtCap = false;
  for (auto& c : batch) {
    Conn& conn = *c;
    bool adopted = std::exchange(conn.adopted, false);
    if (adopted) {
      conn.id = ++nextId_;
      SetNonBlocking(conn.fd);
      conn.deadline = Clock::now() + limits_.headerTimeout;
      conn.peer = PeerAddress(conn.fd);
    } else {
      --away_;
      if (conn.admitted) TakeClientSlot(conn);
    }
    open_.emplace(conn.id, std::move(c));
    buffered_ += conn.in.size();
    if (adopted) Admit(conn, polledAtCap);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &conn;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev);
    if (conn.phase == Conn::Phase::Closing) {
      Arm(conn);
      continue;
    }
    // Idle in a drain: closed, unless its next request has just begun
    // (then it is advanced, and may be at a worker already).
    if (drain_.started && conn.phase == Conn::Phase::Waiting && conn.in.empty()) {
      CloseIfIdle(conn.id);
      continue;
    }
    Advance(conn);
  }
}

void Connections::Admit(Conn& c, bool& polledAtCap) {
  auto mine = [&] {
    auto it = perClient_.find(c.peer);
    return it == perClient_.end() ? 0 : it->second;
  };
  bool full = admitted_ >= limits_.maxConnections || mine() >= limits_.maxPerClient;
  if (full && !polledAtCap) {
    // A client that closed one connection and opened the next at once is
    // not counted twice: what the clients have closed is taken in first.
    polledAtCap = true;
    PollEvents(0);
  }
  if (admitted_ >= limits_.maxConnections)
    return Refuse(c, TransportRefusal::TooManyConnections, limits_.maxConnections);
  if (mine() >= limits_.maxPerClient)
    return Refuse(c, TransportRefusal::ClientCap, limits_.maxPerClient);
  ++admitted_;
  c.admitted = true;
  TakeClientSlot(c);
}

void Connections::TakeClientSlot(Conn& c) {
  ++perClient_[c.peer];
  c.clientSlot = true;
}

void Connections::LeaveClientSlot(Conn& c) {
  if (!std::exchange(c.clientSlot, false)) return;
  auto it = perClient_.find(c.peer);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
}

void Connections::OnReadable(Conn& c) {
  if (c.fd < 0 || c.phase == Conn::Phase::Working) return;
  char buf[kReadChunk];
  // A body goes straight where it is kept, and no further than its end:
  // what the client sends after it stays in the socket for the next request.
  bool body = c.phase == Conn::Phase::Body && c.request && c.request->room() > 0;
  ssize_t n =
      body ? recv(c.fd, c.request->end(), c.request->room(), 0) : recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    bool reading = c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Body;
    if (drain_.started && reading) ++drain_.abandoned;
    return Close(c);
  }
  if (n < 0) return;
  if (c.phase == Conn::Phase::Closing) return;  // read and dropped
  if (body)
    c.request->Grew(static_cast<size_t>(n));
  else
    c.in.append(buf, static_cast<size_t>(n));
  buffered_ += static_cast<size_t>(n);
  if (c.phase == Conn::Phase::Body) c.lastByte = Clock::now();
  Advance(c);
}

// Takes the request as far as its bytes go; once it is dispatched the
// connection belongs to a worker and is not touched here again.
void Connections::Advance(Conn& c) {
  if (c.phase == Conn::Phase::Waiting && !c.in.empty()) {
    c.phase = Conn::Phase::Head;
    c.deadline = Clock::now() + limits_.headerTimeout;
  }
  if (c.phase == Conn::Phase::Head) {
    size_t end = HeadEnd(c.in, c.scanned);
    c.scanned = c.in.size() > 3 ? c.in.size() - 3 : 0;
    if (!end || end > limits_.maxHeader) {
      if (c.in.size() > limits_.maxHeader || end)
        return Refuse(c, TransportRefusal::HeaderTooLarge, limits_.maxHeader);
      return Arm(c);
    }
    c.head = ReadRequestHead(c.in);
    if (c.head.chunked) return Refuse(c, TransportRefusal::NoContentLength);
    if (!c.head.lengthValid) return Refuse(c, TransportRefusal::BadContentLength);
    if (c.head.contentLength > limits_.maxBody)
      return Refuse(c, TransportRefusal::UploadTooLarge, limits_.maxBody);
    if (!StartBody(c)) return Refuse(c, TransportRefusal::ServerBusy);
  }
  if (c.phase != Conn::Phase::Body) return Arm(c);
  if (buffered_ > limits_.bufferBudget) return Refuse(c, TransportRefusal::ServerBusy);
  if (c.request->room() == 0) return Dispatch(c);
  Arm(c);
}

bool Connections::StartBody(Conn& c) {
  auto now = Clock::now();
  const BodyLimits& b = limits_.body;
  // The request's whole length is known, and within the limit: its memory
  // is taken once. What came with the head moves there; bytes past the
  // request (the next one, pipelined) stay behind. A system that will not
  // give the memory gets the request refused as busy, not the process ended.
  try {
    c.request = std::make_shared<RequestBytes>(c.head.headEnd + c.head.contentLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  c.phase = Conn::Phase::Body;
  c.in.erase(0, c.request->Append(c.in));
  c.lastByte = now;
  c.windowFrom = c.Received();
  c.windowEnd = b.minRate ? now + b.grace + b.window : Clock::time_point::max();
  auto perLength =
      milliseconds(static_cast<int64_t>(static_cast<double>(b.perMegabyte.count()) *
                                        static_cast<double>(c.head.contentLength) / (1 << 20)));
  c.bodyAllowed = std::max(b.floor, perLength);
  c.bodyDeadline = now + c.bodyAllowed;
  if (c.head.expectsContinue && c.request->room() > 0) {
    // The client waits for this before it sends the body; the processor's own comes too late.
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] ssize_t n =
        send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    c.continued = true;
  }
  return true;
}

void Connections::Dispatch(Conn& c) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (queue_.size() >= limits_.queue) {
    lock.unlock();
    return Refuse(c, TransportRefusal::ServerBusy);
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  Deadlines<uint64_t>::Disarm(c.timer);
  LeaveClientSlot(c);
  auto it = open_.find(c.id);
  auto conn = std::move(it->second);
  open_.erase(it);
  conn->phase = Conn::Phase::Working;
  ++away_;
  queue_.push_back(std::move(conn));
  queueReady_.notify_one();
}

void Connections::Refuse(Conn& c, TransportRefusal why, uint64_t detail) {
  RefusalAnswer a = wording_(why, detail);
  // Once the body arrives the head is at the start of the request's bytes.
  std::string head = c.request ? std::string(c.request->view().substr(0, c.head.headEnd)) : c.in;
  Refusal r{{c.peer, RequestMethod(head), c.head.path.empty() ? RequestPath(head) : c.head.path,
             static_cast<int64_t>(c.head.contentLength), a.status, a.reason, a.body.size()},
            -1,
            "HTTP/1.1 " + std::to_string(a.status) + " " + StatusText(a.status) +
                "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body};
  {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    if (refusals_.size() < kMaxWaitingRefusals && (r.fd = dup(c.fd)) >= 0) {
      refusals_.push_back(std::move(r));
      refusalReady_.notify_one();
    } else {
      ++unrecorded_;
      SendAnswer(c.fd, r.answer);
    }
  }
  buffered_ -= c.Drop();
  if (drain_.started) ++drain_.refused;
  c.phase = Conn::Phase::Closing;
  c.deadline = Clock::now() + kLinger;
  Arm(c);
}

void Connections::Close(Conn& c) {
  if (c.fd < 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  buffered_ -= c.Drop();
  Deadlines<uint64_t>::Disarm(c.timer);
  closed_.push_back(c.id);
  LeaveClientSlot(c);
  if (std::exchange(c.admitted, false)) --admitted_;
}

void Connections::Arm(Conn& c) {
  Clock::time_point due = c.deadline;
  if (c.phase == Conn::Phase::Body)
    due = std::min({c.lastByte + limits_.bodyTimeout, c.windowEnd, c.bodyDeadline});
  deadlines_.Arm(c.id, c.timer, due);
}

void Connections::ExpireDeadlines() {
  auto now = Clock::now();
  auto slotOf = [this](uint64_t id) -> Deadlines<uint64_t>::Slot* {
    auto it = open_.find(id);
    return it == open_.end() || it->second->fd < 0 ? nullptr : &it->second->timer;
  };
  while (std::optional<uint64_t> id = deadlines_.PopDue(now, slotOf)) {
    Conn& c = *open_.at(*id);
    switch (c.phase) {
      case Conn::Phase::Head:
        if (c.deadline > now)
          Arm(c);
        else
          Refuse(c, TransportRefusal::HeaderTimeout, Ms(limits_.headerTimeout));
        break;
      case Conn::Phase::Body:
        BodyDue(c, now);
        break;
      case Conn::Phase::Working:
        break;
      default:
        if (c.deadline > now)
          Arm(c);
        else
          Close(c);
    }
  }
}

// One of the body's deadlines may be due: a stall, its time in all, or the
// end of a rate window, after which the next window begins.
void Connections::BodyDue(Conn& c, Clock::time_point now) {
  const BodyLimits& b = limits_.body;
  if (now >= c.lastByte + limits_.bodyTimeout)
    return Refuse(c, TransportRefusal::BodyStalled, Ms(limits_.bodyTimeout));
  if (now >= c.bodyDeadline) return Refuse(c, TransportRefusal::BodyTimeout, Ms(c.bodyAllowed));
  if (now >= c.windowEnd) {
    uint64_t needed = static_cast<uint64_t>(b.minRate) * Ms(b.window) / 1000;
    if (c.Received() - c.windowFrom < needed)
      return Refuse(c, TransportRefusal::BodyTooSlow, b.minRate);
    c.windowFrom = c.Received();
    c.windowEnd = now + b.window;
  }
  Arm(c);
}

void Connections::RecorderLoop() {
  std::unique_lock<std::mutex> lock(refusalMutex_);
  for (;;) {
    refusalReady_.wait(lock, [&] { return !refusals_.empty() || recorderDone_; });
    if (refusals_.empty()) return;
    Refusal r = std::move(refusals_.front());
    refusals_.pop_front();
    size_t unrecorded = std::exchange(unrecorded_, 0);
    lock.unlock();
    if (unrecorded)
      std::fprintf(stderr,
                   "kelvo-server: %zu refused requests came faster than they could be recorded\n",
                   unrecorded);
    refused_(r.request);
    SendAnswer(r.fd, r.answer);
    close(r.fd);
    lock.lock();
  }
}

void Connections::DrainStep() {
  milliseconds within;
  bool hurried;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (state_ != RunState::Draining) return;
    within = drainWithin_;
    hurried = hurried_;
  }
  if (!drain_.started) {
    // Idle connections are closed once here; those that become idle later
    // (back from a worker) are closed as they come back.
    std::vector<uint64_t> idle;
    for (const auto& [id, c] : open_)
      if (c->fd >= 0 && c->phase == Conn::Phase::Waiting) idle.push_back(id);
    for (uint64_t id : idle) CloseIfIdle(id);
    StartDrain(within);
  }
  bool done = Drained();
  if (!done && !hurried && Clock::now() < drain_.deadline) return;
  size_t cut = done ? 0 : CutTheRest();
  EndDrain(done ? "drained" : hurried ? "drain stopped at once" : "drain time-out", cut);
  std::lock_guard<std::mutex> lock(incomingMutex_);
  state_ = RunState::Stopping;
  stateChanged_.notify_all();
}

namespace {

// "1 request", "2 requests".
std::string Counted(size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void Say(const std::string& line) {
  std::fputs(("kelvo-server: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// In progress: requests being read, queued, or at a worker and not answered
// yet. One answered just before, still on its way back, is not.
void Connections::StartDrain(milliseconds within) {
  drain_.started = true;
  drain_.start = Clock::now();
  drain_.deadline = drain_.start + within;
  size_t inProgress = BeingRead();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    inProgress += queue_.size() + atWork_.size();
    drain_.answeredBefore = answered_;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(within.count()) / 1000.0);
  Say("draining: " + Counted(inProgress, "request") + " in progress, waiting at most " + seconds +
      " s");
}

// A connection waiting for its next request is closed; one whose bytes have
// just arrived holds a request in progress (and may be at a worker already).
void Connections::CloseIfIdle(uint64_t id) {
  auto waiting = [&]() -> Conn* {
    auto it = open_.find(id);
    if (it == open_.end() || it->second->fd < 0 || it->second->phase != Conn::Phase::Waiting)
      return nullptr;
    return it->second.get();
  };
  Conn* c = waiting();
  if (!c) return;
  OnReadable(*c);
  if ((c = waiting())) {
    Close(*c);
    ++drain_.idleClosed;
  }
}

size_t Connections::BeingRead() const {
  return std::count_if(open_.begin(), open_.end(), [](const auto& p) {
    const Conn& c = *p.second;
    return c.fd >= 0 && (c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Body);
  });
}

// Nothing at the workers, and no connection open: an answered one that
// still lingers is waited for too, so that closing it cannot reset its answer.
bool Connections::Drained() const { return away_ == 0 && open_.size() == closed_.size(); }

// Requests still being read are closed, queued ones dropped unprocessed,
// and those at a worker lose their socket: their answer cannot go out, and
// the worker ends within the conversion's time limit.
size_t Connections::CutTheRest() {
  size_t cut = 0;
  for (auto& [id, c] : open_) {
    if (c->fd < 0) continue;
    if (c->phase == Conn::Phase::Head || c->phase == Conn::Phase::Body) ++cut;
    Close(*c);
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (auto& c : queue_) {
    buffered_ -= c->Drop();
    close(c->fd);
  }
  cut += queue_.size() + atWork_.size();
  away_ -= queue_.size();
  queue_.clear();
  for (int fd : atWork_) shutdown(fd, SHUT_RDWR);
  return cut;
}

void Connections::EndDrain(const char* how, size_t cut) {
  std::chrono::duration<double> took = Clock::now() - drain_.start;
  size_t finished = drain_.refused;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    finished += answered_ - drain_.answeredBefore;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
  std::string line = std::string(how) + " after " + seconds +
                     " s: " + Counted(finished, "request") + " finished, " + std::to_string(cut) +
                     " cut, " + Counted(drain_.idleClosed, "idle connection") + " closed";
  if (drain_.abandoned)
    line += ", " + std::to_string(drain_.abandoned) +
            (drain_.abandoned == 1 ? " left by its client" : " left by their clients");
  Say(line);
}

void Connections::WorkerLoop() {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueReady_.wait(lock, [&] { return !queue_.empty() || Stopping(); });
      if (queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
      atWork_.push_back(c->fd);
    }
    Serve(std::move(c));
  }
}

void Connections::Serve(std::unique_ptr<Conn> c) {
  size_t held = c->Held();
  CompleteRequest request;
  request.fd = c->fd;
  request.bytes = std::move(c->request);
  request.bodyStart = c->head.headEnd;
  request.last = ++c->requests >= limits_.keepAliveMax || State() != RunState::Serving;
  request.continued = c->continued;
  request.writeTimeout = limits_.writeTimeout;
  bool keep = process_(request) && !request.last;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    atWork_.erase(std::find(atWork_.begin(), atWork_.end(), c->fd));
    ++answered_;
  }
  // What follows the request (c->in) is counted again as it comes back.
  buffered_ -= held;
  request.bytes.reset();
  c->scanned = 0;
  c->head = {};
  c->continued = false;
  c->phase = keep ? Conn::Phase::Waiting : Conn::Phase::Closing;
  c->deadline = Clock::now() + (keep ? limits_.idleTimeout : kLinger);
  if (!keep) shutdown(c->fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(incomingMutex_);
  incoming_.push_back(std::move(c));
  Wake();
}

}  // namespace kelvo::server

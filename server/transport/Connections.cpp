#include "Connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelvo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Refused connections are kept this long after the answer, reading what the
// client still sends, so that closing does not reset the answer away.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxWaitingRefusals = 10000;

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
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

thread_local bool answerLost = false;  // for the answer this worker writes

// One complete request in memory for httplib to process; answers go to the socket.
class RequestStream : public httplib::Stream {
 public:
  // continued: "100 Continue" was sent already, so httplib's is dropped.
  RequestStream(int fd, std::string bytes, std::chrono::milliseconds writeTimeout, bool continued)
      : fd_(fd), in_(std::move(bytes)), writeTimeout_(writeTimeout), continued_(continued) {
    answerLost = false;
  }

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return Wait(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (continued_ && std::string_view(ptr, size).rfind("HTTP/1.1 100 ", 0) == 0) {
      continued_ = false;
      return static_cast<ssize_t>(size);
    }
    auto deadline = Clock::now() + writeTimeout_;
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
  bool Wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & events);
  }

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
  std::string in_;
  size_t pos_ = 0;
  std::chrono::milliseconds writeTimeout_;
  bool continued_;
};

}  // namespace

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

bool AnswerLost() { return answerLost; }

void RaiseDescriptorLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

struct Connections::Conn {
  enum class Phase { Waiting, Head, Body, Working, Closing };
  int fd = -1;
  Phase phase = Phase::Waiting;
  std::string in;
  size_t scanned = 0;  // bytes already searched for the end of the head
  RequestHead head;
  size_t requests = 0;
  bool continued = false;  // "100 Continue" sent for this request
  bool adopted = false;    // on the way in from the accept loop
  Clock::time_point deadline;
};

Connections::Connections(ConnectionLimits limits, Processor process, RefusalSink refused)
    : limits_(limits), process_(std::move(process)), refused_(std::move(refused)) {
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

void Connections::Drain(std::chrono::milliseconds within) {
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
  for (auto& c : open_) close(c->fd);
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

void Connections::EventLoop() {
  epoll_event events[256];
  while (!Stopping()) {
    int n = epoll_wait(epoll_, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr) OnReadable(*static_cast<Conn*>(events[i].data.ptr));
    }
    TakeIncoming();
    SweepDeadlines();
    DrainStep();
    PublishCounts();
    // Connections closed above are freed only now, after the last event naming them.
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& c) { return c->fd < 0; }),
                open_.end());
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
  for (const auto& p : open_) {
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

void Connections::TakeIncoming() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
  std::vector<std::unique_ptr<Conn>> batch;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    batch.swap(incoming_);
  }
  for (auto& c : batch) {
    Conn& conn = *c;
    if (!conn.adopted) --away_;
    open_.push_back(std::move(c));
    buffered_ += conn.in.size();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &conn;
    if (conn.adopted) {
      conn.adopted = false;
      SetNonBlocking(conn.fd);
      conn.deadline = Clock::now() + limits_.headerTimeout;
    }
    epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev);
    if (conn.phase == Conn::Phase::Closing) continue;
    if (conn.requests == 0 && open_.size() > limits_.maxConnections)
      Refuse(conn, Reason::TooManyConnections);
    else
      Advance(conn);
  }
}

void Connections::OnReadable(Conn& c) {
  if (c.fd < 0 || c.phase == Conn::Phase::Working) return;
  char buf[kReadChunk];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    bool reading = c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Body;
    if (drain_.started && reading) ++drain_.abandoned;
    return Close(c);
  }
  if (n < 0) return;
  if (c.phase == Conn::Phase::Closing) return;  // read and dropped
  c.in.append(buf, static_cast<size_t>(n));
  buffered_ += static_cast<size_t>(n);
  if (c.phase == Conn::Phase::Body) c.deadline = Clock::now() + limits_.bodyTimeout;
  Advance(c);
}

void Connections::Advance(Conn& c) {
  if (c.phase == Conn::Phase::Waiting && !c.in.empty()) {
    c.phase = Conn::Phase::Head;
    c.deadline = Clock::now() + limits_.headerTimeout;
  }
  if (c.phase == Conn::Phase::Head) {
    size_t end = HeadEnd(c.in, c.scanned);
    c.scanned = c.in.size() > 3 ? c.in.size() - 3 : 0;
    if (!end || end > limits_.maxHeader) {
      if (c.in.size() > limits_.maxHeader || end) Refuse(c, Reason::HeaderTooLarge);
      return;
    }
    c.head = ReadRequestHead(c.in);
    if (c.head.chunked) return Refuse(c, Reason::NoContentLength);
    if (!c.head.lengthValid) return Refuse(c, Reason::BadContentLength);
    if (c.head.contentLength > limits_.maxBody)
      return Refuse(c, Reason::UploadTooLarge, Megabytes(limits_.maxBody));
    c.phase = Conn::Phase::Body;
    c.deadline = Clock::now() + limits_.bodyTimeout;
    if (c.head.expectsContinue && c.in.size() < c.head.headEnd + c.head.contentLength) {
      // The client waits for this before it sends the body; httplib's own comes too late.
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t n =
          send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      c.continued = true;
    }
  }
  if (c.phase != Conn::Phase::Body) return;
  if (buffered_ > limits_.bufferBudget) return Refuse(c, Reason::ServerBusy);
  if (c.in.size() >= c.head.headEnd + c.head.contentLength) Dispatch(c);
}

void Connections::Dispatch(Conn& c) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (queue_.size() >= limits_.queue) {
    lock.unlock();
    return Refuse(c, Reason::ServerBusy);
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& p) { return p.get() == &c; });
  auto conn = std::move(*it);
  auto copy = std::make_unique<Conn>();  // the slot in open_ stays, empty, until the sweep
  conn->phase = Conn::Phase::Working;
  *it = std::move(copy);
  ++away_;
  queue_.push_back(std::move(conn));
  queueReady_.notify_one();
}

namespace {

void SendAnswer(int fd, const std::string& answer) {
  [[maybe_unused]] ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
}

}  // namespace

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

void Connections::Refuse(Conn& c, Reason why, std::string_view detail) {
  Message m = MessageFor(why, detail);
  int status = m.status;
  std::string body = ErrorAnswer(m);
  Refusal r{{PeerAddress(c.fd), RequestMethod(c.in),
             c.head.path.empty() ? RequestPath(c.in) : c.head.path,
             static_cast<int64_t>(c.head.contentLength), status, m.reason, body.size()},
            -1,
            "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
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
  buffered_ -= c.in.size();
  c.in.clear();
  c.in.shrink_to_fit();
  if (drain_.started) ++drain_.refused;
  c.phase = Conn::Phase::Closing;
  c.deadline = Clock::now() + kLinger;
}

void Connections::Close(Conn& c) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  c.fd = -1;
  buffered_ -= c.in.size();
  c.in.clear();
}

void Connections::SweepDeadlines() {
  auto now = Clock::now();
  for (auto& p : open_) {
    Conn& c = *p;
    if (c.fd < 0 || c.deadline > now) continue;
    switch (c.phase) {
      case Conn::Phase::Head:
        Refuse(c, Reason::HeaderTimeout);
        break;
      case Conn::Phase::Body:
        Refuse(c, Reason::BodyStalled);
        break;
      case Conn::Phase::Working:
        break;
      default:
        Close(c);
    }
  }
}

void Connections::DrainStep() {
  std::chrono::milliseconds within;
  bool hurried;
  {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    if (state_ != RunState::Draining) return;
    within = drainWithin_;
    hurried = hurried_;
  }
  CloseIdle();
  if (!drain_.started) StartDrain(within);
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
void Connections::StartDrain(std::chrono::milliseconds within) {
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
// just arrived holds a request in progress.
void Connections::CloseIdle() {
  for (auto& p : open_) {
    Conn& c = *p;
    if (c.fd < 0 || c.phase != Conn::Phase::Waiting) continue;
    OnReadable(c);
    if (c.fd >= 0 && c.phase == Conn::Phase::Waiting) {
      Close(c);
      ++drain_.idleClosed;
    }
  }
}

size_t Connections::BeingRead() const {
  return std::count_if(open_.begin(), open_.end(), [](const auto& p) {
    return p->fd >= 0 && (p->phase == Conn::Phase::Head || p->phase == Conn::Phase::Body);
  });
}

// Nothing at the workers, and no connection open: an answered one that
// still lingers is waited for too, so that closing it cannot reset its answer.
bool Connections::Drained() const {
  return away_ == 0 &&
         std::none_of(open_.begin(), open_.end(), [](const auto& p) { return p->fd >= 0; });
}

// Requests still being read are closed, queued ones dropped unprocessed,
// and those at a worker lose their socket: their answer cannot go out, and
// the worker ends within the conversion's time limit.
size_t Connections::CutTheRest() {
  size_t cut = 0;
  for (auto& p : open_) {
    if (p->fd < 0) continue;
    if (p->phase == Conn::Phase::Head || p->phase == Conn::Phase::Body) ++cut;
    Close(*p);
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (auto& c : queue_) {
    buffered_ -= c->in.size();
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
  size_t end = c->head.headEnd + c->head.contentLength;
  std::string rest = c->in.substr(end);
  c->in.resize(end);
  size_t held = c->in.size() + rest.size();
  bool last = ++c->requests >= limits_.keepAliveMax || State() != RunState::Serving;
  RequestStream stream(c->fd, std::move(c->in), limits_.writeTimeout, c->continued);
  bool keep = process_(stream, last) && !last;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    atWork_.erase(std::find(atWork_.begin(), atWork_.end(), c->fd));
    ++answered_;
  }
  buffered_ -= held;
  c->in = std::move(rest);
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

namespace {

// httplib's accept loop enqueues each socket; taking it over is quick, so
// it runs on the accept thread at once.
class HandOverQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

HandOverServer::HandOverServer() {
  new_task_queue = [] { return new HandOverQueue; };
}

HandOverServer::~HandOverServer() { Halt(); }

void HandOverServer::Start(const ConnectionLimits& limits, Connections::RefusalSink refused) {
  set_keep_alive_max_count(limits.keepAliveMax);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
  connections_ = std::make_unique<Connections>(
      limits,
      [this](httplib::Stream& stream, bool closeConnection) {
        bool closed = false;
        return process_request(stream, closeConnection, closed, nullptr) && !closed;
      },
      std::move(refused));
}

void HandOverServer::SetBacklog(int backlog) { ::listen(svr_sock_, backlog); }

void HandOverServer::StopAccepting() {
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

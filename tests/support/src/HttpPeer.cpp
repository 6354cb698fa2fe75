/*
 * Runs a scripted HTTP server on loopback threads and builds the raw answers it sends. An acceptor
 * thread gives each connection a slot and a worker thread; the worker cuts the incoming bytes into
 * requests, records them, takes an answer from the script or the fallback, and sends it as the
 * answer's fields direct. Workers and test threads meet in one shared state, where a mutex guards
 * the script, the requests and the connection records, and a condition variable wakes tests
 * waiting for a request. The threads watch a stop flag between short waits, which lets the
 * destructor join them before the state goes away.
 */
#include "testpeer/HttpPeer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testpeer {

namespace {

// Bounds each wait on a socket or a pause, and so how long a thread can take to notice the stop
// flag.
constexpr int kPollMs = 50;

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips spaces and tabs only; a string made of nothing else becomes empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Waits until the socket can be read (or written); false when the peer is stopping.
bool WaitFor(SOCKET s, bool write, const std::atomic<bool>& stopping) {
  while (!stopping) {
    // The set and the timeout are built anew each round, because select overwrites the set with
    // its result.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, kPollMs * 1000};
    int r = write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
    if (r != 0) return true;  // ready, or an error that the next call reports
  }
  return false;
}

// Every socket of the peer is non-blocking: a client that stops reading, or
// a connection gone between select and accept, must not hold a thread past
// the destructor's stop.
void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// Sends the whole range, however many calls it takes: send may accept only part of it. The cap of
// 1 << 20 per call keeps the size within send's int parameter.
bool SendAll(SOCKET s, const char* data, size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    if (!WaitFor(s, true, stopping)) return false;
    int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
    int n = send(s, data, chunk, 0);
    // The socket can refuse data even after select reported it writable; going round again waits
    // instead of treating that as a lost client.
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits ms, a poll at a time; false when the peer is stopping.
bool Pause(unsigned ms, const std::atomic<bool>& stopping) {
  // The last step is shortened to fit: 120 ms is slept as 50, 50 and 20.
  for (unsigned waited = 0; waited < ms; waited += kPollMs) {
    if (stopping) return false;
    Sleep(std::min<unsigned>(kPollMs, ms - waited));
  }
  return !stopping;
}

// The answer's bytes in its pieces, then its generated body; false when a
// send failed (the client went away) or the peer is stopping.
bool SendAnswer(SOCKET s, const Answer& answer, const std::atomic<bool>& stopping) {
  const size_t total = answer.bytes.size();
  size_t pos = 0, piece = 0;
  for (bool first = true; pos < total; first = false) {
    if (!first && answer.pauseMs > 0 && !Pause(answer.pauseMs, stopping)) return false;
    // The lead piece does not use up an entry of pieces. With 10 bytes, leadPiece 4 and pieces {3,
    // 2}, the sends are 4, 3, 2 and 1 bytes, the last one capped by what is left. A size of 0 is
    // raised to 1 so that the loop always advances.
    size_t n = first && answer.leadPiece > 0 ? answer.leadPiece
               : answer.pieces.empty()       ? total
                                             : std::max<size_t>(1, answer.pieces[piece++ % answer.pieces.size()]);
    n = std::min(n, total - pos);
    if (!SendAll(s, answer.bytes.data() + pos, n, stopping)) return false;
    pos += n;
  }
  if (answer.generatedBytes == 0) return true;
  // A block of whole patterns, so that the pattern runs on across blocks.
  const std::string pattern = answer.generatedPattern.empty() ? "x" : answer.generatedPattern;
  std::string block;
  while (block.size() < (1u << 20)) block += pattern;
  // Only the last block is cut short, so every block before it ends on a whole pattern. The pauses
  // and piece sizes above do not apply here.
  for (uint64_t left = answer.generatedBytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (!SendAll(s, block.data(), n, stopping)) return false;
    left -= n;
  }
  return true;
}

// Needs headLength set and raw ending in the empty line, since it takes off those 4 bytes. In "GET
// /a HTTP/1.1" the spaces are at 3 and 6, giving target "/a" and version "HTTP/1.1"; a line with
// fewer spaces leaves the later fields empty.
void ParseHead(Request& r) {
  std::string head = r.raw.substr(0, r.headLength - 4);  // without the empty line
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  if (sp1 != std::string::npos)
    r.target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  if (sp2 != std::string::npos) r.version = line.substr(sp2 + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string h = head.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon == std::string::npos)
      r.headers.emplace_back(Trim(h), std::string());
    else
      r.headers.emplace_back(Trim(h.substr(0, colon)), Trim(h.substr(colon + 1)));
    pos = end + 2;
  }
}

// Reads the leading digits only. A missing header yields 0, which makes a request complete as soon
// as its head has arrived.
uint64_t ContentLength(const Request& r) {
  std::string v = r.Header("Content-Length");
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// ---- Answer ----

Answer Answer::Status(int code, const std::string& reason, std::string body,
                      std::string contentType) {
  Answer a;
  a.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" +
            "Content-Type: " + contentType + "\r\n" +
            "Content-Length: " + std::to_string(body.size()) + "\r\n" +
            "Connection: close\r\n\r\n" + body;
  return a;
}

Answer Answer::Ok(std::string body, std::string contentType) {
  return Status(200, "OK", std::move(body), std::move(contentType));
}

Answer Answer::NotFound() {
  return Status(404, "Not Found",
                "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                "<html><head>\n<title>404 Not Found</title>\n</head><body>\n"
                "<h1>Not Found</h1>\n<p>The requested URL was not found on this server.</p>\n"
                "</body></html>\n");
}

Answer Answer::Raw(std::string bytes) {
  Answer a;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::Chunked(const std::string& body, const std::vector<size_t>& chunkSizes) {
  static const char hex[] = "0123456789abcdef";
  Answer a;
  a.bytes =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  size_t pos = 0, i = 0;
  while (pos < body.size()) {
    // A size of 0 is raised to 1, because a zero-length chunk would end the body early. "hello"
    // with sizes {2} goes out as chunks of 2, 2 and 1 bytes.
    size_t n =
        chunkSizes.empty() ? body.size() : std::max<size_t>(1, chunkSizes[i++ % chunkSizes.size()]);
    n = std::min(n, body.size() - pos);
    std::string len;
    // Builds the length in hex from the lowest digit up, inserting each in front: 26 gives "a",
    // then "1a".
    for (size_t v = n; v != 0; v >>= 4) len.insert(len.begin(), hex[v & 15]);
    a.bytes += len + "\r\n" + body.substr(pos, n) + "\r\n";
    pos += n;
  }
  a.bytes += "0\r\n\r\n";
  return a;
}

Answer Answer::CutOff(const std::string& body, size_t sent) {
  Answer a = Ok(body);
  // The size without the body is the head's length, so this keeps the head, with its full
  // Content-Length, plus the bytes to send. A count beyond the body's size sends it whole.
  a.bytes.resize(a.bytes.size() - body.size() + std::min(sent, body.size()));
  return a;
}

Answer Answer::Generated(uint64_t bodyBytes, const std::string& start, bool declareLength,
                         const std::string& pattern) {
  Answer a;
  a.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  if (declareLength) a.bytes += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
  a.bytes += "Connection: close\r\n\r\n" + start.substr(0, static_cast<size_t>(std::min<uint64_t>(start.size(), bodyBytes)));
  // The start text counts towards bodyBytes: 10 with start "abc" leaves 7 bytes to generate, while
  // 2 sends just "ab" and generates none.
  a.generatedBytes = bodyBytes > start.size() ? bodyBytes - start.size() : 0;
  a.generatedPattern = pattern;
  return a;
}

// With no bytes and keepOpen false, the worker sends nothing and goes straight to closing.
Answer Answer::Hangup() { return Answer(); }

Answer Answer::Silent() { return Answer().ThenSilent(); }

// ---- Request ----

std::string Request::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) return h.second;
  return std::string();
}

size_t Request::HeaderCount(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers)
    if (EqualNoCase(h.first, name)) ++n;
  return n;
}

// ---- HttpPeer ----

struct HttpPeer::State {
  // The listener, port, options and fallback are set before the acceptor starts and not changed
  // while threads run.
  SOCKET listener = INVALID_SOCKET;
  uint16_t port = 0;
  PeerOptions options;
  Answer fallback;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Answer> script;
  // In the order they were finished or cut short, across all connections, which can differ from
  // accept order.
  std::vector<Request> requests;
  std::vector<std::string> connections;
  std::vector<std::thread> workers;  // guarded by mutex; joined by the destructor
  std::thread acceptor;

  void Accept();
  void Serve(SOCKET s, size_t index);
  void Record(size_t index, const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    connections[index].append(data, size);
  }
};

void HttpPeer::State::Accept() {
  while (WaitFor(listener, false, stopping)) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    SetNonBlocking(s);
    BOOL on = TRUE;
    // Without this the system may merge small sends, and an answer cut into pieces would not leave
    // piece by piece.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::lock_guard<std::mutex> lock(mutex);
    // The slot is added before the worker starts, so Record finds it. Workers hold an index, not a
    // reference, because the vector may move its strings as it grows.
    size_t index = connections.size();
    connections.emplace_back();
    workers.emplace_back([this, s, index] { Serve(s, index); });
  }
}

// Handles one connection until it ends: read a request, publish it, answer it, and go round again
// only if the answer keeps the connection open. It owns the socket and closes it on the way out.
void HttpPeer::State::Serve(SOCKET s, size_t index) {
  std::vector<char> buffer(256 * 1024);
  std::string pending;  // bytes received beyond the request being read
  bool open = true;
  bool reset = false;
  while (open) {
    Request r;
    r.connection = index;
    bool headDone = false;
    uint64_t wanted = 0;
    bool complete = false;

    // Takes bytes into the request; returns how many belonged to it.
    auto take = [&](const char* data, size_t size) -> size_t {
      size_t used = 0;
      if (!headDone) {
        size_t before = r.raw.size();
        r.raw.append(data, size);
        // The search starts 3 bytes before the new data, since the empty line may be split between
        // reads: "\r\n\r" in one and "\n" in the next.
        size_t end = r.raw.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          Record(index, data, size);
          return size;
        }
        r.headLength = end + 4;
        // Only the bytes up to the end of the head count as used; raw was given the whole read and
        // is trimmed back to match.
        used = r.headLength - before;
        r.raw.resize(r.headLength);
        Record(index, data, used);
        ParseHead(r);
        headDone = true;
        wanted = ContentLength(r);
      }
      // Capped at what the body still lacks, so bytes of a following request stay with the caller.
      size_t body = static_cast<size_t>(std::min<uint64_t>(size - used, wanted - r.bodyLength));
      if (body > 0) {
        if (options.keepBodies) {
          r.raw.append(data + used, body);
          r.body.append(data + used, body);
          Record(index, data + used, body);
        }
        r.bodyLength += body;
        used += body;
      }
      if (r.bodyLength == wanted) complete = true;
      return used;
    };

    // Leftover bytes may hold a whole further request, or several. Only the first is taken here,
    // and the read loop below is skipped if that completes it.
    if (!pending.empty()) {
      size_t used = take(pending.data(), pending.size());
      pending.erase(0, used);
    }
    while (!complete) {
      if (!WaitFor(s, false, stopping)) {
        open = false;
        break;
      }
      int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      // Zero is the client's orderly close and a negative value an error; either way the request
      // stays incomplete.
      if (n <= 0) {
        open = false;
        break;
      }
      size_t used = take(buffer.data(), static_cast<size_t>(n));
      if (used < static_cast<size_t>(n))
        pending.append(buffer.data() + used, static_cast<size_t>(n) - used);
    }
    if (!complete && r.raw.empty()) break;  // closed between requests

    r.complete = complete;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!complete) {
        // a request cut short takes no answer from the script
      } else if (script.empty()) {
        answer = fallback;
      } else {
        answer = std::move(script.front());
        script.pop_front();
      }
      // Published before the answer is sent, so a test can see a request whose answer is slow or
      // never comes. From here on only the local complete flag is used, as r has been moved from.
      requests.push_back(std::move(r));
    }
    changed.notify_all();
    if (!complete) break;

    const bool sent = SendAnswer(s, answer, stopping);
    if (sent && answer.holdOpen)
      while (!stopping) Sleep(kPollMs);
    reset = answer.reset;
    open = sent && answer.keepOpen && !reset;
  }
  if (reset) {
    // Lingering for zero seconds makes closesocket drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  } else {
    shutdown(s, SD_SEND);
  }
  closesocket(s);
}

HttpPeer::HttpPeer(Answer fallback, PeerOptions options) : state_(std::make_shared<State>()) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  state_->fallback = std::move(fallback);
  state_->options = options;
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (l == INVALID_SOCKET || bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(l, SOMAXCONN) != 0 || getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (l != INVALID_SOCKET) closesocket(l);
    WSACleanup();
    throw std::runtime_error("the loopback peer cannot listen");
  }
  SetNonBlocking(l);
  state_->listener = l;
  state_->port = ntohs(addr.sin_port);
  State* st = state_.get();
  // Started last, once the state is filled in. The raw pointer stays valid because the destructor
  // joins the thread before releasing the state.
  state_->acceptor = std::thread([st] { st->Accept(); });
}

HttpPeer::~HttpPeer() {
  state_->stopping = true;
  // The acceptor goes first, so no worker can be added after the list is taken.
  state_->acceptor.join();
  closesocket(state_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    workers.swap(state_->workers);
  }
  // Joined without the mutex, which the workers still need in order to record and finish.
  for (auto& t : workers) t.join();
  WSACleanup();
}

uint16_t HttpPeer::Port() const { return state_->port; }

std::string HttpPeer::Url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void HttpPeer::Script(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The answer is chosen when a request completes: one that finds the script empty gets the
  // fallback, and an answer added later goes to the next request.
  state_->script.push_back(std::move(answer));
}

bool HttpPeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

Request HttpPeer::RequestAt(size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() > index; }))
    throw std::runtime_error("request " + std::to_string(index) +
                             " never reached the loopback peer");
  // A copy made under the lock, so it stays valid while workers add more requests.
  return state_->requests[index];
}

size_t HttpPeer::RequestCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

std::vector<std::string> HttpPeer::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

size_t HttpPeer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace testpeer

#pragma once
// A real HTTP peer on loopback for Windows-side tests.
//
// The peer listens on 127.0.0.1 on an ephemeral port, serves every connection
// on its own Winsock thread, records every byte it receives, and answers the
// n-th complete request with the n-th scripted answer (the fallback answer
// once the script has run out). Answers are raw bytes, so a test controls
// the wire exactly: odd send sizes, pauses, a cut-off body, a reset, no
// answer at all.
//
//     testpeer::HttpPeer peer;                       // listening at once
//     peer.Script(testpeer::Answer::Ok("hello"));
//     ... point the code under test at peer.Url() ...
//     testpeer::Request r = peer.RequestAt(0);       // waits for it
//     EXPECT_EQ(r.target, "/cgi-bin/x");
//     EXPECT_EQ(r.Header("Content-Length"), "83");
//
// A request counts once its headers and the whole body that its
// Content-Length announces have arrived, or once the client has closed the
// connection (then `complete` is false). The peer never waits on a clock for
// a request: it answers when the request is there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testpeer {

// One scripted answer: the bytes that go back, and how they go.
struct Answer {
  std::string bytes;           // status line to last body byte, as sent
  std::vector<size_t> pieces;  // sizes of successive sends, cycled; empty: one send
  size_t leadPiece = 0;        // when not 0, the first send's size; pieces follow it
  unsigned pauseMs = 0;        // pause before each send after the first
  // Bytes made as they are sent, after `bytes`: so many of them, each from
  // the repeating pattern (a huge body costs the test no memory).
  uint64_t generatedBytes = 0;
  std::string generatedPattern;
  bool reset = false;          // end with a reset (RST) instead of an orderly close
  bool keepOpen = false;       // after answering, read the next request on the same connection
  bool holdOpen = false;  // after the bytes, neither close nor read: silence until the peer stops

  // "HTTP/1.1 200 OK" with Content-Length and "Connection: close".
  static Answer Ok(std::string body, std::string contentType = "text/plain; charset=UTF-8");
  static Answer Status(int code, const std::string& reason, std::string body,
                       std::string contentType = "text/html; charset=iso-8859-1");
  // A web server's own 404 page: status 404 and a body that says "404 Not Found".
  static Answer NotFound();
  // Exactly these bytes.
  static Answer Raw(std::string bytes);
  // Transfer-Encoding: chunked, with chunks of the given sizes (cycled).
  static Answer Chunked(const std::string& body, const std::vector<size_t>& chunkSizes);
  // Announces the whole body but sends only its first `sent` bytes, then closes.
  static Answer CutOff(const std::string& body, size_t sent);
  // Reads the request and closes without sending a byte.
  static Answer Hangup();
  // Reads the request and never answers: the connection stays open and
  // silent until the peer is destroyed.
  static Answer Silent();
  // "HTTP/1.1 200 OK" and a body of bodyBytes made from pattern as it is
  // sent, after `start`; with declareLength false, no Content-Length: the
  // body ends with the connection.
  static Answer Generated(uint64_t bodyBytes, const std::string& start = "",
                          bool declareLength = true, const std::string& pattern = "x");

  Answer& InPieces(std::vector<size_t> sizes) {
    pieces = std::move(sizes);
    return *this;
  }
  Answer& Pausing(unsigned ms) {
    pauseMs = ms;
    return *this;
  }
  // The first `lead` bytes at once, then one byte every ms (a server that
  // drips its answer: the head, then the body a byte at a time).
  Answer& Dripping(size_t lead, unsigned ms) {
    leadPiece = lead;
    pieces = {1};
    pauseMs = ms;
    return *this;
  }
  Answer& EndingWithReset() {
    reset = true;
    return *this;
  }
  Answer& KeepingOpen() {
    keepOpen = true;
    return *this;
  }
  // Sends the bytes, then goes silent (e.g. headers and then nothing).
  Answer& ThenSilent() {
    holdOpen = true;
    return *this;
  }
};

// One request as received.
struct Request {
  size_t connection = 0;  // index of the connection it came on (accept order)
  std::string raw;        // every byte of it as received (the body only when bodies are kept)
  std::string method, target, version;  // the request line
  std::vector<std::pair<std::string, std::string>>
      headers;              // in the order received, values trimmed
  std::string body;         // empty when bodies are not kept
  uint64_t bodyLength = 0;  // bytes of body received, kept or not
  bool complete = false;    // the whole announced body arrived

  // The first header of that name (case-insensitive), or "" when there is none.
  std::string Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return HeaderCount(name) != 0; }
  // The head: request line and headers up to and including the empty line.
  std::string Head() const { return raw.substr(0, headLength); }
  size_t headLength = 0;
};

struct PeerOptions {
  // false: bodies are counted, not stored (benchmarks with large uploads).
  bool keepBodies = true;
};

class HttpPeer {
 public:
  explicit HttpPeer(Answer fallback = Answer::Ok(""), PeerOptions options = PeerOptions());
  ~HttpPeer();  // stops listening, closes every connection, joins its threads
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"

  // Appends to the script: the n-th request gets the n-th answer.
  void Script(Answer answer);

  // Waits until `count` requests have arrived; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The index-th request (0-based), waiting for it; throws std::runtime_error
  // when it does not come in time.
  Request RequestAt(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  size_t RequestCount() const;

  // Every byte received on each connection, in accept order.
  std::vector<std::string> Connections() const;
  size_t ConnectionCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testpeer

// The loopback peer itself, driven by a bare Winsock client.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testpeer/HttpPeer.h"

namespace {

// A blocking TCP client on the loopback address. It knows nothing of HTTP, so each test decides
// which bytes go out, in which pieces, and when the connection drops.
class Client {
 public:
  explicit Client(uint16_t port) {
    WSADATA d;
    // Winsock counts start-ups, so several clients may live at once as long as each start-up is
    // matched by the WSACleanup in the destructor.
    WSAStartup(MAKEWORD(2, 2), &d);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    WSACleanup();
  }
  void Send(const std::string& bytes) { send(s_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  // Reads exactly n bytes, or to the end of the stream when n is 0.
  std::string Read(size_t n = 0) {
    std::string got;
    char buf[4096];
    while (n == 0 || got.size() < n) {
      // Asking for no more than is still missing leaves the next answer's bytes in the socket. For
      // n = 5000 the first call asks for 4096 and, if that fills, the second for 904.
      int want = n == 0 ? static_cast<int>(sizeof buf)
                        : static_cast<int>(std::min(sizeof buf, n - got.size()));
      int r = recv(s_, buf, want, 0);
      // 0 is the end of the stream and a negative value an error. Both end the loop, so a caller
      // sees a result shorter than n.
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Whether a byte or the end of the stream could be read now, without waiting.
  bool Readable() {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s_, &set);
    // A zero time-out makes select poll; a null pointer there would make it wait.
    timeval now{0, 0};
    return select(0, &set, nullptr, nullptr, &now) != 0;
  }
  void Close() {
    closesocket(s_);
    // Marks the socket as gone so that the destructor does not close it a second time.
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Mixes header cases, repeats X-Two and pads its first value, so that the parsing checks have
// something to catch. The body is the last 5 bytes, as content-length declares.
const std::string kRequest =
    "POST /a?b=c HTTP/1.0\r\nHost: x\r\ncontent-length: 5\r\nX-Two:  spaced  \r\nX-Two: "
    "again\r\n\r\nhello";

}  // namespace

TEST(HttpPeer, RecordsParsesAndAnswersInScriptOrder) {
  testpeer::HttpPeer peer;
  // The first answer keeps the connection open, so the second request on the same socket can still
  // be answered.
  const testpeer::Answer first = testpeer::Answer::Ok("one").KeepingOpen();
  peer.Script(first);
  peer.Script(testpeer::Answer::Raw("HTTP/1.0 200 OK\r\n\r\ntwo"));
  {
    Client c(peer.Port());
    // The cut falls inside the target, after "POST /a".
    c.Send(kRequest.substr(0, 7));  // a request may arrive in any pieces
    c.Send(kRequest.substr(7) + "GET / HTTP/1.0\r\n\r\n");
    // The length must be given here: reading to the end of the stream would swallow the second
    // answer as well.
    EXPECT_EQ(c.Read(first.bytes.size()), first.bytes);
    EXPECT_EQ(c.Read(), "HTTP/1.0 200 OK\r\n\r\ntwo");
  }
  const testpeer::Request r = peer.RequestAt(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a?b=c");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.Header("Content-Length"), "5");
  // Of two headers with the same name the first is returned, without its surrounding spaces and
  // whatever the case of the name asked for.
  EXPECT_EQ(r.Header("x-two"), "spaced");
  EXPECT_EQ(r.HeaderCount("X-Two"), 2u);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.raw, kRequest);
  EXPECT_EQ(r.Head(), kRequest.substr(0, kRequest.size() - 5));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(peer.RequestAt(1).method, "GET");
  // Both requests came over the one connection, which has index 0.
  EXPECT_EQ(peer.RequestAt(1).connection, 0u);
  ASSERT_EQ(peer.ConnectionCount(), 1u);
  EXPECT_EQ(peer.Connections()[0], kRequest + "GET / HTTP/1.0\r\n\r\n");
}

TEST(HttpPeer, AnswerShapes) {
  // Ten bytes with sizes 3 and 16 give a chunk of 3 and then one of the 7 left, since the last
  // size is only an upper bound.
  EXPECT_EQ(
      testpeer::Answer::Chunked("abcdefghij", {3, 16}).bytes,
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n");
  // Declares all 10 bytes but carries 4, so the text ends with the head's last newline and "0123".
  const testpeer::Answer cut = testpeer::Answer::CutOff("0123456789", 4);
  EXPECT_NE(cut.bytes.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(cut.bytes.substr(cut.bytes.size() - 5), "\n0123");

  const testpeer::Answer slow =
      testpeer::Answer::Ok(std::string(5000, 'z')).InPieces({1, 2, 997}).Pausing(1);
  testpeer::HttpPeer peer(slow);
  Client c(peer.Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  // How the answer is cut and paused must not change the bytes the client puts together.
  EXPECT_EQ(c.Read(), slow.bytes);
}

TEST(HttpPeer, RequestCutShortIsRecordedAndTakesNoAnswer) {
  testpeer::PeerOptions counting;
  counting.keepBodies = false;
  testpeer::HttpPeer peer(testpeer::Answer::Ok("fallback"), counting);
  peer.Script(testpeer::Answer::Ok("scripted"));
  {
    Client c(peer.Port());
    c.Send("POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly");
    // Leaves with 4 of the 100 declared bytes sent, which makes the request incomplete.
    c.Close();
  }
  const testpeer::Request cut = peer.RequestAt(0);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.bodyLength, 4u);
  EXPECT_EQ(cut.body, "");  // counted, not kept
  Client c(peer.Port());
  c.Send("POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  const std::string answer = c.Read();
  // The cut request did not use up the scripted answer. "fallback" is also 8 letters long, so a
  // wrong answer would show up whole in the failure.
  EXPECT_EQ(answer.substr(answer.size() - 8), "scripted");
  EXPECT_EQ(peer.RequestAt(1).bodyLength, 3u);
  EXPECT_TRUE(peer.RequestAt(1).complete);
}

TEST(HttpPeer, ASilentAnswerHoldsTheConnectionUntilThePeerStops) {
  auto peer =
      std::make_unique<testpeer::HttpPeer>(testpeer::Answer::CutOff("0123456789", 0).ThenSilent());
  peer->Script(testpeer::Answer::Silent());
  Client quiet(peer->Port());
  quiet.Send("GET / HTTP/1.0\r\n\r\n");
  Client headers(peer->Port());
  // The scripted silent answer goes to whichever request comes first. Waiting until the first is
  // recorded makes sure that quiet takes it and headers gets the fallback.
  ASSERT_TRUE(peer->WaitForRequests(1));
  headers.Send("GET / HTTP/1.0\r\n\r\n");
  const std::string head = testpeer::Answer::CutOff("0123456789", 0).bytes;
  // Reads exactly the head, because this connection stays open and a read to the end would block.
  EXPECT_EQ(headers.Read(head.size()), head);
  ASSERT_TRUE(peer->WaitForRequests(2));
  // Neither a byte nor the end of the stream is waiting on either.
  for (Client* c : {&quiet, &headers}) EXPECT_FALSE(c->Readable());
  // Destroying the peer closes the held connections, which lets the two reads below return instead
  // of waiting.
  peer.reset();
  EXPECT_EQ(quiet.Read(), "");
  EXPECT_EQ(headers.Read(), "");
}

// A generated body is made as it goes out: its size and its pattern, with
// or without a declared length; a client that leaves stops it.
TEST(HttpPeer, AGeneratedBodyRunsItsPatternToItsLength) {
  const uint64_t kSize = 3 * 1024 * 1024 + 5;
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "ends with the connection");
    const testpeer::Answer a = testpeer::Answer::Generated(kSize, "start\r\n", declared, "ab");
    EXPECT_EQ(a.bytes.find("Content-Length: ") != std::string::npos, declared);
    testpeer::HttpPeer peer(a);
    Client c(peer.Port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    const std::string got = c.Read();
    const size_t head = got.find("\r\n\r\n") + 4;
    // The size asked for covers the start text too, not only the pattern after it.
    ASSERT_EQ(got.size() - head, kSize);
    EXPECT_EQ(got.substr(0, head), a.bytes.substr(0, head));
    EXPECT_EQ(got.compare(head, 11, "start\r\nabab"), 0);
    // Skips the 7 bytes of "start\r\n"; from there on only pattern letters may follow.
    EXPECT_EQ(got.find_first_not_of("ab", head + 7), std::string::npos);
    // After the 7 start bytes 3145726 remain, an even number, so a pattern begun at "a" ends on a
    // whole "ab".
    EXPECT_EQ(got.substr(got.size() - 3), "bab") << "the pattern runs on from where the start ends";
  }
  testpeer::HttpPeer huge(testpeer::Answer::Generated(uint64_t{8} << 30));
  {
    Client c(huge.Port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    // 16 bytes are enough to show that the body is under way before the client leaves.
    EXPECT_EQ(c.Read(16), "HTTP/1.1 200 OK\r");
  }  // gone: the peer's destructor does not wait for 8 GB to go out
}

TEST(HttpPeer, ADrippingAnswerSendsItsLeadThenAByteAtATime) {
  const testpeer::Answer a = testpeer::Answer::Ok("0123456789").Dripping(20, 20);
  testpeer::HttpPeer peer(a);
  Client c(peer.Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  // The pace shows only in time: the client still receives the whole answer unchanged.
  EXPECT_EQ(c.Read(), a.bytes);
  EXPECT_EQ(a.pieces, std::vector<size_t>{1});
  EXPECT_EQ(a.leadPiece, 20u);
}

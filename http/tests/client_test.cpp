// The client's URL parsing, connection, requests, reading and closing,
// against the real WinINet and a real peer on loopback.
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "RawServer.h"
#include "TestFiles.h"
#include "http/VostraW3Client.h"
#include "testpeer/HttpPeer.h"

namespace {

const char kAgent[] = "Mozilla/4.0 (compatible; )";

struct Parsed {
  char scheme[kUrlPartSize] = {};
  char user[kUrlPartSize] = {};
  char password[kUrlPartSize] = {};
  char host[kUrlPartSize] = {};
  char path[kUrlPartSize] = {};
  int32_t port = 0;
  bool fits = false;
  explicit Parsed(const std::string& url) {
    fits = ParseUrl(url.c_str(), scheme, user, password, host, &port, path);
  }
};

struct UrlCase {
  const char* url;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int32_t port;
  const char* path;
};

const UrlCase kUrls[] = {
    {"http://host", "http", "", "", "host", 80, "/"},
    {"https://host:8443/a/b?c=d", "https", "", "", "host", 8443, "/a/b?c=d"},
    {"https://host", "https", "", "", "host", 443, "/"},
    {"host:81/x", "http", "", "", "host", 81, "/x"},
    {"ftp://anna:s3cret@files.example/pub/a.hml", "ftp", "anna", "s3cret", "files.example", 21,
     "/pub/a.hml"},
    {"http://anna@host/x", "http", "", "", "host", 80, "/x"},
    {"http://host:/x", "http", "", "", "host", 0, "/x"},
    {"http://host:12ab/x", "http", "", "", "host", 12, "/x"},
    {"gopher://host", "gopher", "", "", "host", 80, "/"},
    {"http://127.0.0.1:8080", "http", "", "", "127.0.0.1", 8080, "/"},
    // The "//" is skipped unseen, and a URL that ends inside it has no host.
    {"http:/", "http", "", "", "", 80, "/"},
    {"http:/x", "http", "", "", "", 80, "/"},
    // The first "@" anywhere ends the user information, path included.
    {"http://host/a:b@c/d", "http", "host/a", "b", "c", 80, "/d"},
    {"http://host:99999999999/", "http", "", "", "host", INT32_MAX, "/"},
};

}  // namespace

TEST(ParseUrl, SplitsEachPart) {
  for (const UrlCase& c : kUrls) {
    SCOPED_TRACE(c.url);
    Parsed p(c.url);
    EXPECT_TRUE(p.fits);
    EXPECT_STREQ(p.scheme, c.scheme);
    EXPECT_STREQ(p.user, c.user);
    EXPECT_STREQ(p.password, c.password);
    EXPECT_STREQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_STREQ(p.path, c.path);
  }
}

TEST(ParseUrl, PartsOfUpTo1023BytesFitAndLongerOnesAreRefused) {
  const std::string fits(1023, 'a'), over(1024, 'a');
  struct Long {
    std::string url;
    bool fits;
  } cases[] = {
      {"http://" + fits + "/", true},
      {"http://" + over + "/", false},
      {"http://" + over + ":81/", false},
      {"http://h/" + std::string(1022, 'p'), true},
      {"http://h/" + std::string(1023, 'p'), false},
      {std::string(1024, 's') + "://h/", false},
      {"ftp://" + over + ":pw@h/", false},
      {"ftp://user:" + over + "@h/", false},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    Parsed p(c.url);
    EXPECT_EQ(p.fits, c.fits);
    for (const char* part : {p.scheme, p.user, p.password, p.host, p.path})
      EXPECT_LT(strlen(part), kUrlPartSize);
  }
}

TEST(OpenUrl, ConnectsToTheParsedHostAndPort) {
  testpeer::HttpPeer peer;
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl((peer.Url() + "/base").c_str(), nullptr, nullptr, kAgent));
  EXPECT_NE(c.InternetHandle(), nullptr);
  EXPECT_NE(c.ConnectionHandle(), nullptr);
  EXPECT_EQ(c.RequestHandle(), nullptr);
  EXPECT_EQ(c.Host(), "127.0.0.1");
  EXPECT_EQ(c.Port(), peer.Port());
  EXPECT_EQ(c.Scheme(), kSchemeHttp);
  EXPECT_EQ(c.ObjectPath(), "/base");
  c.Close();
  EXPECT_EQ(c.InternetHandle(), nullptr);
  EXPECT_EQ(c.ConnectionHandle(), nullptr);
}

TEST(OpenUrl, SchemeKindsAndDefaultPorts) {
  struct {
    const char* url;
    SchemeKind scheme;
    int32_t port;
  } cases[] = {
      {"http://127.0.0.1:/x", kSchemeHttp, 80},  // port 0 is the default
      {"http://127.0.0.1", kSchemeHttp, 80},
      {"httpx://127.0.0.1", kSchemeHttp, 80},  // by prefix
      {"https://127.0.0.1", kSchemeHttps, 443},
      {"https://127.0.0.1:8443", kSchemeHttps, 8443},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    VostraW3Client c;
    ASSERT_TRUE(c.OpenUrl(k.url, nullptr, nullptr, kAgent));
    EXPECT_EQ(c.Scheme(), k.scheme);
    EXPECT_EQ(c.Port(), k.port);
    c.Close();
  }
}

TEST(OpenUrl, RefusesOtherSchemesAndOverlongPartsWithNothingOpen) {
  const std::string overlong = "http://" + std::string(2000, 'h') + "/";
  for (const std::string& url :
       {std::string("gopher://127.0.0.1"), std::string("file://127.0.0.1/x"), overlong,
        std::string("http://127.0.0.1:70000/")}) {
    SCOPED_TRACE(url.substr(0, 30));
    VostraW3Client c;
    EXPECT_FALSE(c.OpenUrl(url.c_str(), nullptr, nullptr, kAgent));
    EXPECT_EQ(c.InternetHandle(), nullptr);
    EXPECT_EQ(c.ConnectionHandle(), nullptr);
    c.Close();  // closes nothing
  }
}

TEST(OpenUrl, UserAndPasswordArgumentsWinOverTheUrl) {
  RawServer ftp("220 ready\r\n", {"331 password\r\n", "230 in\r\n"});
  const std::string url = "ftp://anna:fromurl@127.0.0.1:" + std::to_string(ftp.Port()) + "/pub";
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(url.c_str(), nullptr, "given", kAgent));
  EXPECT_EQ(c.UserName(), "anna");
  EXPECT_EQ(c.Password(), "given");
  EXPECT_EQ(c.Scheme(), kSchemeFtp);
  EXPECT_EQ(ftp.WaitReceived(23), "USER anna\r\nPASS given\r\n");
  c.Close();
}

TEST(Connect, FtpConnectsButCarriesNoHttpRequest) {
  RawServer ftp("220 ready\r\n", {"331 password\r\n", "230 in\r\n"});
  VostraW3Client c;
  ASSERT_TRUE(c.Connect("127.0.0.1", ftp.Port(), "user", "secret", kSchemeFtp, kAgent));
  EXPECT_EQ(c.Port(), ftp.Port());
  c.AddArgument("a", "1", false);
  EXPECT_FALSE(c.Request("/pub/a", kRequestPostMultipart, nullptr));
  EXPECT_EQ(c.RequestHandle(), nullptr);
  EXPECT_NE(c.ConnectionHandle(), nullptr);  // still connected
  EXPECT_EQ(ftp.WaitReceived(24), "USER user\r\nPASS secret\r\n");
  c.Close();
}

TEST(Connect, FailureLeavesNoHandleSoCloseClosesNothing) {
  VostraW3Client c;
  // No scheme of that value, and an FTP server that is not there.
  EXPECT_FALSE(c.Connect("127.0.0.1", 80, nullptr, nullptr, static_cast<SchemeKind>(7), kAgent));
  EXPECT_EQ(c.InternetHandle(), nullptr);
  EXPECT_EQ(c.ConnectionHandle(), nullptr);
  EXPECT_FALSE(c.Connect("127.0.0.1", ClosedPort(), "u", "p", kSchemeFtp, kAgent));
  EXPECT_EQ(c.InternetHandle(), nullptr);
  EXPECT_EQ(c.ConnectionHandle(), nullptr);
  c.Close();
  EXPECT_EQ(c.RequestHandle(), nullptr);
}

TEST(Connect, EmptiesTheArgumentList) {
  VostraW3Client c;
  c.AddArgument("a", "1", false);
  ASSERT_TRUE(c.Connect("127.0.0.1", 0, nullptr, nullptr, kSchemeHttp, kAgent));
  EXPECT_TRUE(c.Arguments().empty());
  c.Close();
}

TEST(Request, HttpsRequestsGoOutOverTls) {
  RawServer tls("", {}, 5);  // drops each connection after the first bytes of a hello
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(("https://127.0.0.1:" + std::to_string(tls.Port()) + "/a").c_str(), nullptr,
                        nullptr, kAgent));
  c.AddArgument("a", "1", false);
  EXPECT_FALSE(c.Request("/a", kRequestPostMultipart, nullptr));
  const std::string hello = tls.WaitReceived(5);
  ASSERT_GE(hello.size(), 5u);
  EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record, not "POST"
  EXPECT_EQ(c.RequestHandle(), nullptr);
  c.Close();
}

TEST(Request, AnotherKindSendsNothing) {
  testpeer::HttpPeer peer;
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  c.AddArgument("a", "1", false);
  EXPECT_FALSE(c.Request("/other", static_cast<RequestKind>(1), nullptr));
  EXPECT_EQ(c.RequestHandle(), nullptr);
  EXPECT_EQ(c.ObjectPath(), "/");
  // The next request is the first thing the peer ever sees.
  ASSERT_TRUE(c.Request("/post", kRequestPostMultipart, nullptr));
  EXPECT_EQ(c.ObjectPath(), "/post");
  EXPECT_EQ(peer.RequestAt(0).target, "/post");
  c.Close();
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

TEST(Request, WithoutAConnectionFails) {
  VostraW3Client c;
  c.AddArgument("a", "1", false);
  EXPECT_FALSE(c.Request("/x", kRequestPostMultipart, nullptr));
  EXPECT_EQ(c.RequestHandle(), nullptr);
}

TEST(Request, ClosedPortFailsFromTheSendWithCannotConnect) {
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), nullptr,
                        nullptr, kAgent));
  c.AddArgument("a", "1", false);
  EXPECT_FALSE(c.Request("/x", kRequestPostMultipart, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  EXPECT_EQ(c.RequestHandle(), nullptr);
  EXPECT_NE(c.ConnectionHandle(), nullptr);
  c.Close();
}

TEST(Request, ReferrerGoesOutAsItsHeader) {
  testpeer::HttpPeer peer;
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  c.AddArgument("a", "1", false);
  ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, "http://origin/page"));
  EXPECT_EQ(peer.RequestAt(0).Header("Referer"), "http://origin/page");
  c.Close();
}

TEST(ReadResponse, WithoutARequestReadsNothing) {
  VostraW3Client c;
  char buffer[16];
  EXPECT_EQ(c.ReadResponse(buffer, sizeof buffer), 0u);
  ASSERT_TRUE(c.Connect("127.0.0.1", 0, nullptr, nullptr, kSchemeHttp, kAgent));
  EXPECT_EQ(c.ReadResponse(buffer, sizeof buffer), 0u);
  c.Close();
}

namespace {

std::string ReadAll(VostraW3Client& c, uint32_t chunk) {
  std::string body;
  std::string buffer(chunk, '\0');
  uint32_t n;
  while ((n = c.ReadResponse(&buffer[0], chunk)) != 0) {
    EXPECT_LE(n, chunk);
    body.append(buffer.data(), n);
  }
  return body;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

}  // namespace

TEST(ReadResponse, HandsOverTheBodyAsItComes) {
  const std::string body = Pattern(10000);
  const testpeer::Answer answers[] = {
      testpeer::Answer::Ok(body),
      testpeer::Answer::Ok(body).InPieces({1, 7, 333, 2049, 5}).Pausing(2),
      testpeer::Answer::Chunked(body, {1, 7, 333, 2048, 5}),
      testpeer::Answer::Raw("HTTP/1.0 200 OK\r\n\r\n" + body),  // ends with the connection
  };
  for (const testpeer::Answer& a : answers) {
    testpeer::HttpPeer peer(a);
    VostraW3Client c;
    ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
    c.AddArgument("a", "1", false);
    ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
    EXPECT_EQ(ReadAll(c, 2048), body);
    c.Close();
  }
}

TEST(ReadResponse, ErrorPagesAndCutBodiesAreReadLikeAnyOther) {
  const std::string body = Pattern(5000);
  // A reset may reach the client before the bytes sent ahead of it have
  // been read, and the network then throws those away: that case can only
  // promise a prefix of what was sent.
  struct {
    testpeer::Answer answer;
    std::string expected;
    bool prefixOnly;
  } cases[] = {
      {testpeer::Answer::NotFound(), "", false},
      {testpeer::Answer::CutOff(body, 3001), body.substr(0, 3001), false},
      {testpeer::Answer::CutOff(body, 3001).EndingWithReset(), body.substr(0, 3001), true},
      {testpeer::Answer::Ok(""), "", false},
  };
  cases[0].expected = testpeer::Answer::NotFound().bytes.substr(
      testpeer::Answer::NotFound().bytes.find("\r\n\r\n") + 4);
  for (const auto& k : cases) {
    testpeer::HttpPeer peer(k.answer);
    VostraW3Client c;
    ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
    c.AddArgument("a", "1", false);
    ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
    const std::string read = ReadAll(c, 2048);
    if (k.prefixOnly) {
      EXPECT_EQ(read, k.expected.substr(0, read.size()));
    } else {
      EXPECT_EQ(read, k.expected);
    }
    c.Close();
  }
}

TEST(Close, ClosesEveryHandleInOrderAndCanBeRepeated) {
  testpeer::HttpPeer peer(testpeer::Answer::Ok("x"));
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  c.AddArgument("a", "1", false);
  ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
  EXPECT_NE(c.RequestHandle(), nullptr);
  c.Close();
  EXPECT_EQ(c.RequestHandle(), nullptr);
  EXPECT_EQ(c.ConnectionHandle(), nullptr);
  EXPECT_EQ(c.InternetHandle(), nullptr);
  c.Close();
  char buffer[8];
  EXPECT_EQ(c.ReadResponse(buffer, sizeof buffer), 0u);
}

namespace {

DWORD TimeoutOption(VostraW3Client::Handle handle, DWORD option) {
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_TRUE(InternetQueryOptionW(handle, option, &value, &size));
  return value;
}

}  // namespace

// Wine gives a new connection the Internet handle's connect time-out but
// not its send and receive ones, so the client sets all three on both.
TEST(Timeouts, SetOnTheInternetHandleAndOnTheConnection) {
  const VostraW3Client::UniqueInternetHandle internet(
      InternetOpenW(L"probe", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  ASSERT_TRUE(internet);
  DWORD ms = 4321;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                       INTERNET_OPTION_RECEIVE_TIMEOUT})
    ASSERT_TRUE(InternetSetOptionW(internet.Get(), option, &ms, sizeof ms));
  VostraW3Client::UniqueInternetHandle connection(InternetConnectW(
      internet.Get(), L"127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  ASSERT_TRUE(connection);
  EXPECT_EQ(TimeoutOption(connection.Get(), INTERNET_OPTION_CONNECT_TIMEOUT), 4321u);
  EXPECT_NE(TimeoutOption(connection.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT), 4321u);
  connection.Reset();

  testpeer::HttpPeer peer;
  VostraW3Client c;
  c.SetTimeouts(1000, 2000, 3000);
  ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  // The Internet handle takes the send and receive values but does not
  // report them; the connection does.
  EXPECT_EQ(TimeoutOption(c.InternetHandle(), INTERNET_OPTION_CONNECT_TIMEOUT), 1000u);
  EXPECT_EQ(TimeoutOption(c.ConnectionHandle(), INTERNET_OPTION_CONNECT_TIMEOUT), 1000u);
  EXPECT_EQ(TimeoutOption(c.ConnectionHandle(), INTERNET_OPTION_SEND_TIMEOUT), 2000u);
  EXPECT_EQ(TimeoutOption(c.ConnectionHandle(), INTERNET_OPTION_RECEIVE_TIMEOUT), 3000u);
  c.Close();
}

// What the answer's head says, as WinINet reports it after the send; a
// server that closes without a byte leaves no status at all.
TEST(Request, StatusAndDeclaredLengthOfTheAnswer) {
  const std::string body(5000, 'b');
  struct {
    const char* what;
    testpeer::Answer answer;
    uint32_t status;
    bool hasLength;
    uint64_t length;
  } cases[] = {
      {"200", testpeer::Answer::Ok("abc"), 200, true, 3},
      {"500 page", testpeer::Answer::Status(500, "Internal Server Error", "oops"), 500, true, 4},
      {"cut body", testpeer::Answer::CutOff(body, 100), 200, true, 5000},
      {"no length", testpeer::Answer::Raw("HTTP/1.0 204 No Content\r\n\r\n"), 204, false, 0},
      {"closed without a byte", testpeer::Answer::Hangup(), 0, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testpeer::HttpPeer peer(k.answer);
    VostraW3Client c;
    ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
    c.AddArgument("a", "1", false);
    ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
    EXPECT_EQ(c.StatusCode(), k.status);
    uint64_t length = 0;
    EXPECT_EQ(c.DeclaredLength(length), k.hasLength);
    EXPECT_EQ(length, k.length);
    EXPECT_EQ(c.LastFailure(), kClientNoFailure);
    c.Close();
  }
}

// What Wine's WinINet does with an answer that comes a byte at a time, on
// which the client's reads and its deadline are built.
namespace {

const std::string kShortHead = "HTTP/1.0 200 OK\r\n\r\n";

// A request sent to the peer up to its end, the answer's head not yet read;
// receiveMs, when not 0, is the request's receive time-out set just before.
struct Exchanged {
  VostraW3Client::UniqueInternetHandle internet, connection, request;
  Exchanged(const testpeer::HttpPeer& peer, DWORD receiveMs, bool endRequest = true) {
    internet.Reset(InternetOpenW(L"probe", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    connection.Reset(InternetConnectW(internet.Get(), L"127.0.0.1", peer.Port(), nullptr, nullptr,
                                      INTERNET_SERVICE_HTTP, 0, 0));
    DWORD ms = 20000;
    for (DWORD option : {INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT})
      InternetSetOptionW(connection.Get(), option, &ms, sizeof ms);
    request.Reset(HttpOpenRequestW(connection.Get(), L"POST", L"/", L"HTTP/1.0", nullptr, nullptr,
                                   INTERNET_FLAG_NO_CACHE_WRITE, 0));
    INTERNET_BUFFERSW in{};
    in.dwStructSize = sizeof in;
    EXPECT_TRUE(HttpAddRequestHeadersW(request.Get(), L"Content-Length: 2\r\n", static_cast<DWORD>(-1),
                                       HTTP_ADDREQ_FLAG_ADD));
    EXPECT_TRUE(HttpSendRequestExW(request.Get(), &in, nullptr, 0, 0));
    DWORD written = 0;
    EXPECT_TRUE(InternetWriteFile(request.Get(), "ab", 2, &written));
    if (receiveMs != 0) SetReceiveTimeout(receiveMs);
    if (endRequest) ended = HttpEndRequestW(request.Get(), nullptr, 0, 0) != FALSE;
  }
  void SetReceiveTimeout(DWORD ms) {
    EXPECT_TRUE(InternetSetOptionW(request.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  }
  bool ended = false;
};

}  // namespace

TEST(WineReads, InternetReadFileWaitsForTheWholeBufferAndTheQueryForOneReceive) {
  testpeer::HttpPeer peer(testpeer::Answer::Raw(kShortHead + "0123456789").Dripping(kShortHead.size(), 100));
  Exchanged e(peer, 0);
  ASSERT_TRUE(e.ended);
  char buffer[64];
  DWORD got = 0;
  ASSERT_TRUE(InternetReadFile(e.request.Get(), buffer, 6, &got));
  EXPECT_EQ(std::string(buffer, got), "012345") << "six drips for six bytes";
  DWORD available = 0;
  ASSERT_TRUE(InternetQueryDataAvailable(e.request.Get(), &available, 0, 0));
  EXPECT_GE(available, 1u);
  EXPECT_LT(available, 4u) << "the query comes back once a byte is there";

  // The client's reads hand over what has come.
  testpeer::HttpPeer again(testpeer::Answer::Raw(kShortHead + "0123456789").Dripping(kShortHead.size(), 100));
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(again.Url().c_str(), nullptr, nullptr, kAgent));
  c.AddArgument("a", "1", false);
  ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
  std::string read;
  int reads = 0;
  for (uint32_t n; (n = c.ReadResponse(buffer, sizeof buffer)) != 0; ++reads) read.append(buffer, n);
  EXPECT_EQ(read, "0123456789");
  EXPECT_GE(reads, 5) << "each read hands over what has come, a drip or two";
  EXPECT_EQ(c.LastFailure(), kClientNoFailure);
}

TEST(WineReads, AReceiveTimeOutHoldsFromTheEndOfTheRequestOnly) {
  const std::string answer = kShortHead + "0123";
  {
    SCOPED_TRACE("set before HttpEndRequestW: the body's wait times out");
    testpeer::HttpPeer peer(testpeer::Answer::Raw(answer).Dripping(kShortHead.size(), 1500));
    Exchanged e(peer, 300);
    ASSERT_TRUE(e.ended);
    DWORD available = 0;
    EXPECT_FALSE(InternetQueryDataAvailable(e.request.Get(), &available, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
  }
  {
    SCOPED_TRACE("set after it: the wait is the one in force before");
    testpeer::HttpPeer peer(testpeer::Answer::Raw(answer).Dripping(kShortHead.size(), 1500));
    Exchanged e(peer, 0);
    ASSERT_TRUE(e.ended);
    e.SetReceiveTimeout(300);
    DWORD available = 0;
    EXPECT_TRUE(InternetQueryDataAvailable(e.request.Get(), &available, 0, 0));
    EXPECT_EQ(available, 1u);
  }
}

TEST(WineReads, ClosingTheRequestFromAnotherThreadDoesNotEndAWaitInProgress) {
  // The head a byte every 250 ms: HttpEndRequestW waits about five
  // seconds, and the handle is closed early in that wait.
  testpeer::HttpPeer peer(testpeer::Answer::Raw(kShortHead + "body").Dripping(1, 250));
  Exchanged e(peer, 0, false);
  HANDLE request = e.request.Get();
  std::thread closer([request] {
    Sleep(500);
    InternetCloseHandle(request);
  });
  EXPECT_TRUE(HttpEndRequestW(request, nullptr, 0, 0)) << "the head came whole all the same";
  closer.join();
  e.request.Release();  // closed by the other thread
}

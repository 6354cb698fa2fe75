// The multipart form POST, byte for byte as the peer receives it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestFiles.h"
#include "http/VostraW3Client.h"
#include "testpeer/HttpPeer.h"

namespace {

const char kAgent[] = "Mozilla/4.0 (compatible; )";
// The Content-Type header names the boundary with two leading dashes, and multipart framing puts
// two more before it on each delimiter line, hence the four here. With its line end the string is
// 36 bytes.
const std::string kDelimiter = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
// The end of the body is marked by two more dashes after the boundary: 4 + 30 + 2 + 2 for the line
// end makes 38 bytes, the number the size checks below rely on.
const std::string kClosing = "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";

// Builds the expected bytes of one plain part. The blank line ends the part's headers, and the
// last line end belongs to the framing, not to the value, so it is there even when the value is
// empty.
std::string Plain(const std::string& name, const std::string& value) {
  return kDelimiter + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

// Stops after the blank line, so each test appends the content and its line end itself. That lets
// a file that cannot be opened be expected as these headers alone.
std::string FileHeader(const std::string& name, const std::string& path) {
  return kDelimiter + "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + path +
         "\"\r\n\r\n";
}

// With isFile set, value is the path of the file to send, and otherwise the text itself.
struct Field {
  std::string name, value;
  bool isFile;
};

// Posts the fields to the peer and returns the request as it arrived.
testpeer::Request Post(const std::vector<Field>& fields, bool* sent = nullptr) {
  testpeer::HttpPeer peer;
  VostraW3Client c;
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void and
  // this one returns the request.
  EXPECT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  for (const Field& f : fields) c.AddArgument(f.name.c_str(), f.value.c_str(), f.isFile);
  bool ok = c.Request("/cgi-bin/terminate.cgi", kRequestPostMultipart, nullptr);
  if (sent)
    *sent = ok;
  else
    EXPECT_TRUE(ok);
  testpeer::Request r;
  // The peer lives only for this call, so index 0 is the request just made. If sending failed, the
  // caller gets a default Request instead.
  if (ok) r = peer.RequestAt(0);
  c.Close();
  return r;
}

std::string Binary(size_t n) {
  std::string s(n, '\0');
  // The factor 7 is odd, so each run of 256 bytes holds every byte value once, zero included.
  // Adding i / 256 shifts the next run: s[0] is 0 but s[256] is 1, so a 256-byte run that is
  // repeated or misplaced shows up in the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

}  // namespace

TEST(FormPost, RequestLineAndTheHeadersTheClientSets) {
  testpeer::Request r = Post({{"user_info", "id::8", false}, {"end_message", "done", false}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/cgi-bin/terminate.cgi");
  EXPECT_EQ(r.version, "HTTP/1.0");
  // Header order is WinINet's own; each header the client sets appears once.
  EXPECT_EQ(r.HeaderCount("Accept"), 1u);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(r.Header("Content-Type"),
            "multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY");
  EXPECT_EQ(r.HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; )");
  EXPECT_TRUE(r.complete);
}

TEST(FormPost, TwoPlainFieldsAndTheClosingDelimiter) {
  testpeer::Request r = Post({{"user_info", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0::8", false},
                              {"end_message", "20261218/120000/7", false}});
  const std::string expected = Plain("user_info", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0::8") +
                               Plain("end_message", "20261218/120000/7") + kClosing;
  EXPECT_EQ(kClosing.size(), 38u);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
}

TEST(FormPost, PartOfFieldAOne) {
  testpeer::Request r = Post({{"a", "1", false}});
  // The part is 36 bytes of delimiter, 40 of Content-Disposition, 4 for its line end and the blank
  // line, 1 of value and 2 of closing line end: 83.
  ASSERT_EQ(r.body.size(), 83u + 38u);
  EXPECT_EQ(r.body.substr(0, 83), Plain("a", "1"));
  EXPECT_EQ(r.body.substr(83), kClosing);
  EXPECT_EQ(r.Header("Content-Length"), "121");
}

TEST(FormPost, FileParts) {
  AnsiFolder dir;
  const std::string content = Binary(5000);  // not a whole number of read blocks, zero bytes inside
  const std::string file = dir.Write(L"doc.hml", content);
  const std::string empty = dir.Write(L"empty.hml", "");
  const std::string missing = dir.Path(L"missing.hml");
  const std::string hangul = dir.Write(L"\uD55C\uAE00 \uBB38\uC11C.hml", "<HWPML/>");
  ASSERT_NE(hangul.find("\xC7\xD1\xB1\xDB"), std::string::npos);  // the path is CP949 bytes

  // An empty file still gets the line end after its zero bytes of content, while a missing one
  // gets nothing after the headers, so the next delimiter follows the blank line directly.
  struct {
    const char* what;
    std::string path, expected;
  } cases[] = {
      {"content", file, FileHeader("fileUpload", file) + content + "\r\n"},
      {"empty file", empty, FileHeader("fileUpload", empty) + "\r\n"},
      {"missing file", missing, FileHeader("fileUpload", missing)},
      {"path in the ANSI code page", hangul, FileHeader("fileUpload", hangul) + "<HWPML/>\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testpeer::Request r = Post({{"user_info", "id::8", false}, {"fileUpload", k.path, true}});
    EXPECT_EQ(r.body, Plain("user_info", "id::8") + k.expected + kClosing);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST(FormPost, FieldsGoInTheOrderAdded) {
  AnsiFolder dir;
  const std::string file = dir.Write(L"a.hml", "A");
  testpeer::Request r =
      Post({{"z", "last added first", false}, {"f", file, true}, {"a", "", false}});
  EXPECT_EQ(r.body, Plain("z", "last added first") + FileHeader("f", file) + "A\r\n" +
                        Plain("a", "") + kClosing);
}

TEST(FormPost, ValuesAndPathsGoOutUnchanged) {
  const std::string tricky = "line 1\r\nline \"2\"\r\n" + kDelimiter + "%s%d\xC7\xD1";
  // Windows allows no quotes in a file name, so this path cannot be opened and only the part's
  // headers are expected.
  const std::string quotedPath = "C:\\no such \"folder\"\\a.hml";
  testpeer::Request r = Post({{"v", tricky, false}, {"q\"name", quotedPath, true}});
  EXPECT_EQ(r.body, Plain("v", tricky) + FileHeader("q\"name", quotedPath) + kClosing);
}

// Each part gets exactly the room it needs: no value, path or file is too
// large for the one block the body is built in.
TEST(FormPost, LongValuesAndPathsAreSizedExactly) {
  AnsiFolder dir;
  const std::string big(100000, 'v');
  const std::string longPath = "C:\\" + std::string(9000, 'p') + ".hml";  // cannot be opened
  const std::string file = dir.Write(L"f.hml", Binary(70000));
  testpeer::Request r = Post({{"big", big, false},
                              {"long", longPath, true},
                              {"f", file, true},
                              {std::string(9000, 'n'), "x", false}});
  EXPECT_EQ(r.body, Plain("big", big) + FileHeader("long", longPath) + FileHeader("f", file) +
                        Binary(70000) + "\r\n" + Plain(std::string(9000, 'n'), "x") + kClosing);
}

TEST(FormPost, EstimateIsTheExactBodyLength) {
  AnsiFolder dir;
  const std::string file = dir.Write(L"f.hml", Binary(3333));
  VostraW3Client c;
  // No arguments means 0, not 38: the estimate covers the parts and leaves out the closing
  // delimiter.
  EXPECT_EQ(c.EstimateMultipartSize(), 0u);
  c.AddArgument("user_info", "id::8", false);
  c.AddArgument("fileUpload", file.c_str(), true);
  c.AddArgument("gone", dir.Path(L"gone.hml").c_str(), true);
  // Must start as null, since the builder allocates only then. The block comes from the process
  // heap and is the caller's to free.
  char* body = nullptr;
  uint32_t n = c.BuildMultipartBody(body, kMultipartBoundary);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(n, c.EstimateMultipartSize() + 38);
  // The length has to be passed, as the file's zero bytes would end a C string early.
  EXPECT_EQ(std::string(body, n), Plain("user_info", "id::8") + FileHeader("fileUpload", file) +
                                      Binary(3333) + "\r\n" +
                                      FileHeader("gone", dir.Path(L"gone.hml")) + kClosing);
  // A buffer that is already there is left alone.
  char* again = body;
  EXPECT_EQ(c.BuildMultipartBody(again, kMultipartBoundary), 0u);
  EXPECT_EQ(again, body);
  HeapFree(GetProcessHeap(), 0, body);
}

TEST(FormPost, ClearArgumentsEmptiesTheList) {
  VostraW3Client c;
  c.AddArgument("a", "1", false);
  c.AddArgument("b", "2", false);
  c.ClearArguments();
  EXPECT_TRUE(c.Arguments().empty());
  EXPECT_EQ(c.EstimateMultipartSize(), 0u);
}

// A file whose part would not fit a 32-bit length (or memory) fails the
// request before anything is sent; the size is never cut to 32 bits.
TEST(FormPost, FileTooLargeFailsCleanly) {
  AnsiFolder dir;
  // Cut to 32 bits the first size would be 5. The second fits an unsigned 32-bit number but not a
  // signed one, and the third fits both, only 256 bytes short of 2 GB.
  const long long sizes[] = {0x100000005LL, 0x90000000LL, 0x7FFFFF00LL};
  for (long long size : sizes) {
    SCOPED_TRACE(size);
    const std::string huge = dir.Sized(L"huge.hml", size);
    testpeer::HttpPeer peer;
    VostraW3Client c;
    ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
    c.AddArgument("user_info", "id::8", false);
    c.AddArgument("fileUpload", huge.c_str(), true);
    EXPECT_FALSE(c.Request("/cgi-bin/hml2indesign.cgi", kRequestPostMultipart, nullptr));
    // The failed call must leave no request handle behind, and the same connection must still
    // serve the request that follows.
    EXPECT_EQ(c.RequestHandle(), nullptr);
    // The next request is the first the peer sees.
    c.ClearArguments();
    c.AddArgument("a", "1", false);
    ASSERT_TRUE(c.Request("/next", kRequestPostMultipart, nullptr));
    EXPECT_EQ(peer.RequestAt(0).target, "/next");
    c.Close();
  }
}

TEST(FormPost, AnswerWithoutAByteIsAnEmptyBody) {
  testpeer::HttpPeer peer(testpeer::Answer::Hangup());
  VostraW3Client c;
  ASSERT_TRUE(c.OpenUrl(peer.Url().c_str(), nullptr, nullptr, kAgent));
  c.AddArgument("a", "1", false);
  // WinINet takes a connection closed without a status line as a body-less answer.
  ASSERT_TRUE(c.Request("/x", kRequestPostMultipart, nullptr));
  char buffer[64];
  EXPECT_EQ(c.ReadResponse(buffer, sizeof buffer), 0u);
  c.Close();
}

// The two service calls against a real peer: what goes out, byte for byte,
// and how each kind of answer reaches the caller's host string.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include "http/ConversionService.h"
#include "testpeer/HttpPeer.h"

namespace {

// The Content-Type header names the boundary as "--MULTI-PARTS-FORM-DATA-BOUNDARY". In the body
// each delimiter line puts two more hyphens in front of it, which makes the four seen here.
const std::string kDelimiter = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
// The last delimiter has two hyphens behind the boundary as well; in a multipart body that marks
// the end of the parts.
const std::string kClosing = "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";
// Both calls send this value unchanged as the user_info part, the first part of either body.
const char kIdentity[] = "5d1f0e3a-7c2b-4e8f-9a61-0b2c3d4e5f60::8";

using testsupport::Utf8;

// The answer as the completion notice receives it, after what the string held.
struct Outcome {
  // The three fields are read after the call has returned, so one object shows all that the caller
  // would see.
  bool16 result;
  int32 errorCode;
  std::wstring answer;
};

// The call works on a copy of `before`, so the caller's string stays as it was. The error code
// starts at 77, which is neither the 0 of success nor the 1 of failure: a call that forgot to set
// it would be noticed.
Outcome Notice(const std::string& server, const PMString& before = PMString()) {
  PMString answer = before;
  int32 errorCode = 77;
  bool16 result = SendCompletionNotice(server.c_str(), kIdentity, "20261218/7", answer, errorCode);
  return {result, errorCode, answer.GetWString()};
}

}  // namespace

TEST(SendConversionRequest, UploadsTheFileAndAppendsTheAnswer) {
  AnsiFolder dir;
  // The declaration says UTF-16 while the bytes are single ones. The upload must carry them as
  // they stand, without acting on the declared encoding.
  std::string hml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><HWPML>";
  // The length 3 is needed: built from the bare literal, the string would end at its leading zero
  // byte and the three bytes would be lost. They check that the upload goes by the file's size and
  // not by C string rules.
  hml += std::string("\0\xFF\x01", 3) + std::string(3000, 'h') + "</HWPML>";
  const std::string path =
      dir.Write(L"\uC218\uD559 \uC2DC\uD5D8.hml", hml);  // a Hangul name, CP949 bytes
  // The text mixes one CR LF with single CRs and Hangul. It is expected back unchanged, so neither
  // line ends nor characters may be converted on the way into the host string.
  const std::wstring text = L"20261218/120000/7\r\n\uC5F0\uC2B5 \uBB38\uC81C$1x^2$1\r";
  testpeer::HttpPeer peer(testpeer::Answer::Ok(Utf8(text)));

  PMString answer;
  int32 errorCode = 77;
  EXPECT_EQ(SendConversionRequest(peer.Url().c_str(), kIdentity, path.c_str(), answer, errorCode),
            kTrue);
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(answer.GetWString(), text);

  // RequestAt counts from 0, so this is the first request the peer received.
  const testpeer::Request r = peer.RequestAt(0);
  EXPECT_EQ(r.method + " " + r.target + " " + r.version, "POST /cgi-bin/hml2indesign.cgi HTTP/1.0");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/4.0 (compatible; )");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Content-Type"),
            "multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY");
  // The expected body is put together by hand, so any change in part order, blank lines or line
  // ends fails here. The file name is the full path in the same bytes the caller passed, and the
  // CR LF after the document comes before the delimiter and is no part of the file.
  const std::string body =
      kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + kIdentity +
      "\r\n" + kDelimiter + "Content-Disposition: form-data; name=\"fileUpload\"; filename=\"" +
      path + "\"\r\n\r\n" + hml + "\r\n" + kClosing;
  EXPECT_EQ(r.body, body);
  // The length covers the whole multipart body, from the first delimiter to the CR LF after the
  // closing one, and not just the document.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(peer.ConnectionCount(), 1u);
}

// The file is looked at before anything is sent: a part without its
// document would reach the server as a document.
TEST(SendConversionRequest, AFileThatCannotBeReadOrIsTooLargeStopsTheCallBeforeAnythingIsSent) {
  AnsiFolder dir;
  // This file could be read and sent if it were not for the lock taken next, so the lock alone
  // makes its case fail.
  const std::string open = dir.Write(L"open.hml", "<HWPML/>");
  HANDLE locked = CreateFileA(open.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);  // shares nothing
  // CreateFileA reports failure with INVALID_HANDLE_VALUE and not with null. Without the lock the
  // second case would upload the file, so the test stops here.
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  struct {
    const char* what;
    std::string path;
    // The error code is 1 for all of these cases; this value in the report is what tells an
    // unreadable file from one that is too large.
    ClientFailure failure;
  } cases[] = {
      {"gone", dir.Path(L"gone.hml"), kClientFileUnreadable},
      {"held by another program", open, kClientFileUnreadable},
      {"a folder", dir.Path(L""), kClientFileUnreadable},
      {"one byte over the limit", dir.Sized(L"over.hml", kMaxUploadFileBytes + 1),
       kClientFileTooLarge},
      {"beyond 32 bits", dir.Sized(L"huge.hml", 0x100000005LL), kClientFileTooLarge},
  };
  // One peer serves all the cases and is ready to answer. The connection count after the loop
  // therefore shows that the calls stopped by themselves, and not for want of a server.
  testpeer::HttpPeer peer(testpeer::Answer::Ok("never"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PMString answer(L"kept");
    int32 errorCode = 77;
    ServiceReport report;
    EXPECT_EQ(SendConversionRequest(peer.Url().c_str(), kIdentity, c.path.c_str(), answer,
                                    errorCode, &report),
              kFalse);
    EXPECT_EQ(errorCode, 1);
    EXPECT_EQ(report.failure, c.failure);
    // The string held text before the call, so this would also catch a failure path that clears
    // it.
    EXPECT_EQ(answer.GetWString(), L"kept");
  }
  // The handle has to stay open until the loop is done, since the second case depends on it.
  CloseHandle(locked);
  EXPECT_EQ(peer.ConnectionCount(), 0u);
}

// This uses the same size as the "beyond 32 bits" case above, but passes no ServiceReport. The
// report is optional, and the error code and the untouched answer must hold without it.
TEST(SendConversionRequest, FileTooLargeFailsCleanly) {
  AnsiFolder dir;
  // 0x100000005 is 4 GiB plus 5 bytes, so the size has to be compared in 64 bits before it is
  // narrowed to anything smaller.
  const std::string huge =
      dir.Sized(L"huge.hml", 0x100000005LL);  // its size cut to 32 bits would be 5
  testpeer::HttpPeer peer;
  PMString answer("kept", PMString::kEncodingPlatform);
  int32 errorCode = 77;
  EXPECT_EQ(SendConversionRequest(peer.Url().c_str(), kIdentity, huge.c_str(), answer, errorCode),
            kFalse);
  EXPECT_EQ(errorCode, 1);
  EXPECT_EQ(answer.GetWString(), L"kept");
}

TEST(SendCompletionNotice, SendsIdentityAndMessageAndAppendsAfterWhatTheStringHeld) {
  testpeer::HttpPeer peer(testpeer::Answer::Ok("ok"));
  // The held text ends in a CR and the answer follows it directly: the call adds no separator of
  // its own.
  PMString answer(L"\uCCAB \uB2F5\r");
  int32 errorCode = 77;
  // The two bytes after the space are not valid UTF-8, so a conversion to or from UTF-8 on the way
  // out would change them and the body comparison would fail.
  const std::string message = "20261218/120000/7 \xC7\xD1";  // platform bytes go out as they are
  EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, message.c_str(), answer, errorCode),
            kTrue);
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(answer.GetWString(), L"\uCCAB \uB2F5\rok");

  const testpeer::Request r = peer.RequestAt(0);
  EXPECT_EQ(r.method + " " + r.target + " " + r.version, "POST /cgi-bin/terminate.cgi HTTP/1.0");
  // The layout is that of the upload, with an end_message part in place of the file and no file
  // name.
  const std::string body =
      kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + kIdentity +
      "\r\n" + kDelimiter + "Content-Disposition: form-data; name=\"end_message\"\r\n\r\n" +
      message + "\r\n" + kClosing;
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
}

TEST(ServiceCalls, UnreachableServerFailsWithErrorCodeOneAndLeavesTheAnswer) {
  AnsiFolder dir;
  // The upload checks its file before it connects, so the file must exist here. Otherwise the call
  // would fail on the file and the server address would go untested.
  const std::string file = dir.Write(L"a.hml", "<HWPML/>");
  // The three addresses fail in different ways: a port from ClosedPort, a scheme other than http,
  // and a host name of 1500 characters.
  const std::string servers[] = {"http://127.0.0.1:" + std::to_string(ClosedPort()),
                                 "gopher://127.0.0.1", "http://" + std::string(1500, 'h')};
  for (const std::string& server : servers) {
    // The label is cut to 30 characters to keep the 1500-character host name out of the failure
    // output.
    SCOPED_TRACE(server.substr(0, 30));
    PMString answer(L"before");
    int32 errorCode = 77;
    EXPECT_EQ(SendConversionRequest(server.c_str(), kIdentity, file.c_str(), answer, errorCode),
              kFalse);
    EXPECT_EQ(errorCode, 1);
    EXPECT_EQ(answer.GetWString(), L"before");
    Outcome n = Notice(server, PMString(L"before"));
    EXPECT_EQ(n.result, kFalse);
    EXPECT_EQ(n.errorCode, 1);
    EXPECT_EQ(n.answer, L"before");
  }
}

// Every kind of answer arrives as exactly the text the server sent.
TEST(ServiceCalls, AnswersArriveWholeAndInOrder) {
  const std::wstring hangul = L"\uD55C\uAE00 \uC218\uC2DD\r";
  // Characters that code page 949 lacks, outside and inside the BMP.
  const std::wstring beyond949 = L"\u0E01\u01A1\U0001F600\u20AC\u00E9";
  // Every line starts with its own number, so a lost, repeated or swapped chunk changes the text.
  // The loop stops at 12000 or more UTF-16 units, which is more bytes still in UTF-8 and so takes
  // several reads of 2048 bytes.
  std::wstring longText;
  for (int i = 0; longText.size() < 12000; ++i)
    longText += std::to_wstring(i) + L" \uBB38\uB2E8 " + beyond949 + L"\r";

  // A 3-byte and a 4-byte character cut by the 2048-byte read border.
  const std::wstring cut3 = std::wstring(2047, L'a') + L"\uD55Cz";
  // In cut3 one byte of the Hangul character falls before the border and two after it. Here the
  // 4-byte character takes bytes 2046 to 2049, two on each side. The last character starts at byte
  // 4097, just past the second border at 4096, so it arrives in the third chunk.
  const std::wstring cut4 =
      std::wstring(2046, L'a') + L"\U0001F600z" + std::wstring(2046, L'b') + L"\uD55C";

  // `answer` is what the peer sends, `expected` what must be added behind the held text. Zero
  // bytes are dropped before decoding: ED 95 00 9C becomes ED 95 9C, which is U+D55C. Bytes that
  // are not UTF-8 give U+FFFD, as do FF in the middle of a text and a lone C3 at its end.
  struct Case {
    const char* what;
    testpeer::Answer answer;
    std::wstring expected;
  } cases[] = {
      {"empty body", testpeer::Answer::Ok(""), L""},
      {"Hangul", testpeer::Answer::Ok(Utf8(hangul)), hangul},
      {"not in code page 949", testpeer::Answer::Ok(Utf8(beyond949)), beyond949},
      {"exactly one chunk", testpeer::Answer::Ok(std::string(2048, 'x')), std::wstring(2048, L'x')},
      {"exactly two chunks", testpeer::Answer::Ok(std::string(4096, 'y')),
       std::wstring(4096, L'y')},
      {"longer than a chunk", testpeer::Answer::Ok(Utf8(longText)), longText},
      {"3-byte character across the border", testpeer::Answer::Ok(Utf8(cut3)), cut3},
      {"4-byte character across the border", testpeer::Answer::Ok(Utf8(cut4)), cut4},
      {"odd pieces, slowly",
       testpeer::Answer::Ok(Utf8(longText)).InPieces({1, 2, 3, 5, 7, 11, 13, 1031}).Pausing(1),
       longText},
      {"chunked encoding", testpeer::Answer::Chunked(Utf8(longText), {1, 2, 3, 2047, 2049, 4}),
       longText},
      {"no length, ends with the connection",
       testpeer::Answer::Raw("HTTP/1.0 200 OK\r\n\r\n" + Utf8(hangul)), hangul},
      {"zero bytes drop alone",
       testpeer::Answer::Ok(std::string("ab\0cd\0\0", 7) + std::string(3000, 'e') +
                            std::string(1, '\0') + "f"),
       L"abcd" + std::wstring(3000, L'e') + L"f"},
      {"zero byte inside a character", testpeer::Answer::Ok(std::string("\xED\x95\0\x9C!", 5)),
       L"\uD55C!"},
      {"invalid bytes",
       testpeer::Answer::Ok("a\xFF"
                            "b\xC3"),
       L"a\uFFFDb\uFFFD"},
      {"404 page", testpeer::Answer::NotFound(), L""},
  };
  // The page's text comes from the peer's own answer, so the expected value follows it when the
  // page changes.
  const std::string page = testpeer::Answer::NotFound().bytes;
  // Index 14 is the "404 page" row, counted from 0; a row added or removed before it shifts the
  // number. The 4 skips the blank line that ends the headers. Widening byte by byte is enough as
  // long as the page is plain ASCII.
  cases[14].expected =
      std::wstring(page.begin() + static_cast<long>(page.find("\r\n\r\n") + 4), page.end());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a peer of its own, so an answer that ends or breaks its connection does not
    // affect the next one.
    testpeer::HttpPeer peer(c.answer);
    Outcome o = Notice(peer.Url(), PMString(L"held|"));
    EXPECT_EQ(o.result, kTrue);
    EXPECT_EQ(o.errorCode, 0);
    // The strings are compared inside EXPECT_TRUE so that a failure prints two lengths and not
    // thousands of characters. The 5 taken off is the length of "held|".
    EXPECT_TRUE(o.answer == L"held|" + c.expected)
        << "got " << o.answer.size() - 5 << " units, want " << c.expected.size();
    // A conversion through a code page puts '?' for a character it lacks. None of the texts
    // written out above holds one, so a '?' here points to such a detour.
    EXPECT_EQ(o.answer.find(L'?'), std::wstring::npos);
  }
}

TEST(ServiceCalls, EachCallHasItsOwnConnection) {
  AnsiFolder dir;
  const std::string file = dir.Write(L"a.hml", "<HWPML/>");
  testpeer::HttpPeer peer;
  // Scripted answers go out in the order they were added: the first to the upload, the second to
  // the notice.
  peer.Script(testpeer::Answer::Ok("first"));
  peer.Script(testpeer::Answer::Ok(" second"));
  // Both calls add to the same string. The second answer brings its own leading space because
  // nothing is put between the two.
  PMString answer;
  int32 errorCode = 77;
  EXPECT_EQ(SendConversionRequest(peer.Url().c_str(), kIdentity, file.c_str(), answer, errorCode),
            kTrue);
  EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, "done", answer, errorCode), kTrue);
  EXPECT_EQ(answer.GetWString(), L"first second");
  EXPECT_EQ(peer.RequestAt(0).target, "/cgi-bin/hml2indesign.cgi");
  EXPECT_EQ(peer.RequestAt(1).target, "/cgi-bin/terminate.cgi");
  // Connections are numbered from 0, so 1 means that the second call opened a new one and did not
  // reuse the first.
  EXPECT_EQ(peer.RequestAt(1).connection, 1u);
}

namespace {

// Bytes up to the end of an answer's head.
size_t HeadLength(const testpeer::Answer& a) { return a.bytes.find("\r\n\r\n") + 4; }

}  // namespace

// An answer counts only when it came whole: WinINet under Wine hands over a
// cut body as if it were all, so the declared length is held against it.
// A server that goes silent, or sends its answer a byte at a time, is given
// up when the time-out is up: it bounds the whole exchange, whatever WinINet
// waits for. A dripping server lets no wait of WinINet's own time out, and
// one that never answers costs Wine two of them (the head, then the first
// read).
TEST(ServiceCalls, BrokenOrSilentAnswersFailAndLeaveTheAnswer) {
  const uint32 kSeconds = 2;
  const std::string body(100 * 1024, 'b');
  const testpeer::Answer dripped = testpeer::Answer::Ok(std::string(1000, 'd'));
  struct {
    const char* what;
    testpeer::Answer answer;
    ClientFailure failure;
  } cases[] = {
      {"3 KB of a declared 100 KB", testpeer::Answer::CutOff(body, 3 * 1024), kClientBrokenAnswer},
      {"reset mid-body", testpeer::Answer::CutOff(body, 3 * 1024).EndingWithReset(),
       kClientBrokenAnswer},
      {"closed with no answer", testpeer::Answer::Hangup(), kClientBrokenAnswer},
      {"never answers", testpeer::Answer::Silent(), kClientTimedOut},
      {"headers, then silence", testpeer::Answer::CutOff(body, 0).ThenSilent(), kClientTimedOut},
      {"half the body, then silence", testpeer::Answer::CutOff(body, 50).ThenSilent(),
       kClientTimedOut},
      {"the body a byte every 400 ms",
       testpeer::Answer(dripped).Dripping(HeadLength(dripped), 400), kClientTimedOut},
      {"the head a byte every 400 ms", testpeer::Answer(dripped).Dripping(1, 400),
       kClientTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::HttpPeer peer(c.answer);
    PMString answer(L"held|");
    int32 errorCode = 77;
    ServiceReport report;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, "m", answer, errorCode, &report,
                                   kSeconds),
              kFalse);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(errorCode, 1);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(answer.GetWString(), L"held|");
    EXPECT_EQ(peer.RequestCount(), 1u);
    EXPECT_LE(took, kSeconds * 1000 + 1000) << "the time-out and about a second at most";
    if (c.failure == kClientTimedOut) EXPECT_GE(took, kSeconds * 1000 - 50);
  }
}

// The status is read from WinINet and handed to the caller with the body,
// which decides what an error status means.
TEST(ServiceCalls, TheStatusComesWithTheAnswer) {
  // An error status is still a successful call here: 500 and 404 give kTrue and error code 0. The
  // 500 page speaks of 501 in its text, so a status taken from the body would not match.
  struct {
    testpeer::Answer answer;
    uint32 status;
    std::wstring text;
  } cases[] = {
      {testpeer::Answer::Ok("fine"), 200, L"fine"},
      {testpeer::Answer::Raw("HTTP/1.0 201 Created\r\n\r\nmade"), 201, L"made"},
      {testpeer::Answer::Status(500, "Internal Server Error", "<h1>Error code: 501</h1>"), 500,
       L"<h1>Error code: 501</h1>"},
      {testpeer::Answer::Status(404, "Not Found", ""), 404, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testpeer::HttpPeer peer(c.answer);
    PMString answer;
    int32 errorCode = 77;
    ServiceReport report;
    EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, "m", answer, errorCode, &report),
              kTrue);
    EXPECT_EQ(errorCode, 0);
    // No failure is reported even for 404 and 500, so a caller that cares has to look at the
    // status itself.
    EXPECT_EQ(report.failure, kClientNoFailure);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(answer.GetWString(), c.text);
  }
}

namespace {

constexpr uint64 kMB = 1024 * 1024;

}  // namespace

// The upload's time-out covers the upload itself too: a server that reads
// the request and drips its answer is given up at the same moment.
TEST(SendConversionRequest, TheTimeOutCoversTheUploadAndItsAnswer) {
  AnsiFolder dir;
  const std::string file = dir.Write(L"a.hml", std::string(3 * kMB, 'h'));
  const testpeer::Answer body = testpeer::Answer::Ok(std::string(1000, 'd'));
  testpeer::HttpPeer peer(testpeer::Answer(body).Dripping(HeadLength(body) + 10, 300));
  PMString answer;
  int32 errorCode = 77;
  ServiceReport report;
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(SendConversionRequest(peer.Url().c_str(), kIdentity, file.c_str(), answer, errorCode,
                                  &report, 2),
            kFalse);
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_EQ(report.failure, kClientTimedOut);
  EXPECT_TRUE(answer.IsEmpty());
  EXPECT_LE(took, 3000u);
  const testpeer::Request sent = peer.RequestAt(0);
  EXPECT_TRUE(sent.complete) << "the whole file went out, in pieces";
  EXPECT_GT(sent.bodyLength, 3 * kMB);
}

// An answer larger than the caller takes is refused on its declared length
// before its body is read, or once more than that has come; one whose text
// could not be held is refused before it is read. The report names the size.
TEST(ServiceCalls, AnAnswerTooLargeOrBeyondMemoryIsRefusedAndNamed) {
  struct {
    const char* what;
    testpeer::Answer answer;
    uint64 limit;
    ClientFailure failure;
    uint64 named;  // the size the report names; for an undeclared length, at least this
    bool declared;
  } cases[] = {
      {"150 MB declared, 64 MB taken", testpeer::Answer::Generated(150 * kMB), 64 * kMB,
       kClientAnswerTooLarge, 150 * kMB, true},
      {"1 GB declared, 64 MB taken", testpeer::Answer::Generated(1024 * kMB), 64 * kMB,
       kClientAnswerTooLarge, 1024 * kMB, true},
      {"5 GB declared: beyond 32 bits", testpeer::Answer::Generated(5 * 1024 * kMB), 64 * kMB,
       kClientAnswerTooLarge, 5 * 1024 * kMB, true},
      {"150 MB without a length, 64 MB taken",
       testpeer::Answer::Generated(150 * kMB, "", false), 64 * kMB, kClientAnswerTooLarge,
       64 * kMB + 1, false},
      {"1 GB declared, any size taken: its text needs 2 GB",
       testpeer::Answer::Generated(1024 * kMB), kAnyAnswerSize, kClientOutOfMemory, 1024 * kMB,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::HttpPeer peer(c.answer, testpeer::PeerOptions{false});
    PMString answer(L"held|");
    int32 errorCode = 77;
    ServiceReport report;
    EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, "m", answer, errorCode, &report,
                                   60, c.limit),
              kFalse);
    EXPECT_EQ(errorCode, 1);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.status, 200u);
    EXPECT_EQ(report.lengthDeclared, c.declared);
    if (c.declared)
      EXPECT_EQ(report.answerBytes, c.named);
    else
      EXPECT_GE(report.answerBytes, c.named);
    EXPECT_EQ(answer.GetWString(), L"held|");
  }
}

TEST(ServiceCalls, AnAnswerOfExactlyTheLimitArrivesWhole) {
  const std::string start = "20261218/7\r\n";
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "ends with the connection");
    testpeer::HttpPeer peer(testpeer::Answer::Generated(3 * kMB, start, declared, "abc\r"));
    PMString answer;
    int32 errorCode = 77;
    ServiceReport report;
    EXPECT_EQ(SendCompletionNotice(peer.Url().c_str(), kIdentity, "m", answer, errorCode, &report,
                                   60, 3 * kMB),
              kTrue);
    ASSERT_EQ(answer.CharCount(), static_cast<int32>(3 * kMB));
    const std::wstring text = answer.GetWString();
    EXPECT_EQ(text.substr(0, start.size() + 8), L"20261218/7\r\nabc\rabc\r");
    EXPECT_EQ(text.find_first_not_of(L"abc\r", start.size()), std::wstring::npos);
  }
}

// The bytes are kept in blocks of 1 MB and decoded 64 KB at a time: a
// character, or a zero byte inside one, across either border arrives whole.
TEST(ServiceCalls, CharactersAcrossTheAnswersBlocksArriveWhole) {
  const size_t kBlock = 1 << 20, kPiece = 64 * 1024;
  const std::wstring acrossBlock = std::wstring(kBlock - 1, L'a') + L"\uD55Cz";
  const std::wstring acrossPiece = std::wstring(kPiece - 2, L'b') + L"\U0001F600" + L"c";
  const struct {
    const char* what;
    std::string body;
    std::wstring expected;
  } cases[] = {
      {"3-byte character across the block border", Utf8(acrossBlock), acrossBlock},
      {"4-byte character across the piece border", Utf8(acrossPiece), acrossPiece},
      {"zero byte inside a character at the block border",
       std::string(kBlock - 1, 'a') + std::string("\xED\0\x95\x9C!", 5),
       std::wstring(kBlock - 1, L'a') + L"\uD55C!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::HttpPeer peer(testpeer::Answer::Ok(c.body));
    Outcome o = Notice(peer.Url());
    EXPECT_EQ(o.result, kTrue);
    EXPECT_TRUE(o.answer == c.expected) << o.answer.size() << " units, want " << c.expected.size();
  }
}

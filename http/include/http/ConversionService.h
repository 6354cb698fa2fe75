#pragma once
// The two calls the conversion makes to the conversion server. Each builds
// its own client, sends one multipart form POST to the server's base address
// and appends the whole answer to `answer`, decoded from UTF-8.
//
// serverAddress, userInfo, hmlPath and endMessage are NUL-terminated bytes
// in the platform (ANSI) code page; they go to the server as they are.
// errorCode is always written: 0 on success, 1 on failure (then the result
// is false and answer is unchanged).
#include "host/Strings.h"
#include "host/Types.h"
#include "http/VostraW3Client.h"

// The agent the client introduces itself with.
extern const char kUserAgent[];

// The largest HML file an upload takes: the body is one block of memory
// in a 32-bit process, and the server reads the whole document at once.
constexpr int64 kMaxUploadFileBytes = 256LL * 1024 * 1024;
// The connect time-out: a server that does not take the connection within
// it is not there; the exchange's time-out caps it.
constexpr uint32 kConnectTimeoutSeconds = 30;

// No limit on the answer's size but the memory there is.
constexpr uint64 kAnyAnswerSize = ~0ULL;

// What a call saw, beyond its result: why it failed, the HTTP status of the
// answer it read (0 when none was read) and the answer's size: the bytes
// that came, or for an answer too large or one that did not fit memory, the
// length it declared, else the bytes that had come when reading stopped.
struct ServiceReport {
  ClientFailure failure = kClientNoFailure;
  uint32 status = 0;
  uint64 answerBytes = 0;
  bool lengthDeclared = false;
};

// Uploads the file at hmlPath (an HML document, or another the server
// takes), its bytes as they are, to "/cgi-bin/hml2indesign.cgi". A file
// that cannot be opened, or is larger than kMaxUploadFileBytes, fails the
// call before anything is sent.
//
// timeoutSeconds bounds the whole exchange: connecting, sending and reading
// the answer together. The exchange runs on a thread of its own, and the
// call returns kClientTimedOut when that time is up whatever WinINet is
// waiting for; the thread ends by itself at its next step. 0: no bound
// but WinINet's own.
//
// The answer counts only when it arrived whole: a read that fails, or fewer
// bytes than its Content-Length declared, fail the call and leave answer as
// it was. One larger than maxAnswerBytes is not read (kClientAnswerTooLarge,
// decided on its Content-Length before the body is read, else on the bytes
// as they come), and one that memory cannot hold fails with
// kClientOutOfMemory; the report names the size either way. An answer
// with any HTTP status is appended; its status is in the report. Nothing
// is thrown.
bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode, ServiceReport* report = nullptr,
                             uint32 timeoutSeconds = 300, uint64 maxAnswerBytes = kAnyAnswerSize);

// Tells "/cgi-bin/terminate.cgi" that the conversion has finished, on the
// same terms.
bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode, ServiceReport* report = nullptr,
                            uint32 timeoutSeconds = 300, uint64 maxAnswerBytes = kAnyAnswerSize);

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
// it is not there; the send and receive time-out caps it.
constexpr uint32 kConnectTimeoutSeconds = 30;

// What a call saw, beyond its result: why it failed, and the HTTP status of
// the answer it read (0 when none was read).
struct ServiceReport {
  ClientFailure failure = kClientNoFailure;
  uint32 status = 0;
};

// Uploads the HML file at hmlPath to "/cgi-bin/hml2indesign.cgi". A file
// that cannot be opened, or is larger than kMaxUploadFileBytes, fails the
// call before anything is sent. timeoutSeconds bounds each send and each
// wait for the answer.
//
// The answer counts only when it arrived whole: a read that fails, or fewer
// bytes than its Content-Length declared, fail the call and leave answer as
// it was. An answer with any HTTP status is appended; its status is in the
// report.
bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode, ServiceReport* report = nullptr,
                             uint32 timeoutSeconds = 300);

// Tells "/cgi-bin/terminate.cgi" that the conversion has finished, on the
// same terms.
bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode, ServiceReport* report = nullptr,
                            uint32 timeoutSeconds = 300);

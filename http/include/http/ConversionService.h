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

// The agent the client introduces itself with.
extern const char kUserAgent[];

// Uploads the HML file at hmlPath to "/cgi-bin/hml2indesign.cgi".
bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode);

// Tells "/cgi-bin/terminate.cgi" that the conversion has finished.
bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode);

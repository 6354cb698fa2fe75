#include "http/ConversionService.h"

#include <algorithm>
#include <cstring>

#include "http/VostraW3Client.h"

const char kUserAgent[] = "Mozilla/4.0 (compatible; )";

namespace {

constexpr uint32_t kAnswerChunk = 2048;
// The longest UTF-8 sequence a chunk border can leave unfinished.
constexpr size_t kMaxCarry = 3;

// Reads the answer to its end and appends it to answer. The bytes are
// decoded from UTF-8 straight into the string's Unicode: a character cut by
// a chunk border waits for the rest of it, and a zero byte is dropped alone
// wherever the network happens to cut the stream.
// Returns the number of bytes read.
uint64_t ReadAnswer(VostraW3Client& client, PMString& answer) {
  char buffer[kMaxCarry + kAnswerChunk];
  size_t carry = 0;
  uint64_t total = 0;
  for (;;) {
    const uint32_t n = client.ReadResponse(buffer + carry, kAnswerChunk);
    if (n == 0) break;
    total += n;
    char* end = std::remove(buffer + carry, buffer + carry + n, '\0');
    const size_t length = static_cast<size_t>(end - buffer);
    const size_t used = answer.AppendUtf8(buffer, length, kFalse);
    carry = length - used;
    if (carry > kMaxCarry) {  // cannot happen with a sound decoder; never overrun the buffer
      answer.AppendUtf8(buffer + used, carry, kTrue);
      carry = 0;
    }
    std::memmove(buffer, buffer + used, carry);
  }
  if (carry != 0) answer.AppendUtf8(buffer, carry, kTrue);  // a cut character at the very end
  return total;
}

// The upload's file is looked at before anything is sent: a part without
// its document, or one cut short, would reach the server as a document.
ClientFailure CheckUploadFile(const char* path) {
  const int64_t size = ReadableFileSize(path);
  if (size < 0) return kClientFileUnreadable;
  return size > kMaxUploadFileBytes ? kClientFileTooLarge : kClientNoFailure;
}

// Why a step of the client said no: some refuse before any WinINet call.
ClientFailure FailureOf(const VostraW3Client& client) {
  return client.LastFailure() == kClientNoFailure ? kClientCannotConnect : client.LastFailure();
}

// Sends the request and reads the answer into received; the failure that
// stopped it, if any. An answer that ends before its declared length, or
// whose read fails, is broken however much of it came.
ClientFailure Post(VostraW3Client& client, const char* serverAddress, const char* path,
                   const char* userInfo, const char* fieldName, const char* fieldValue, bool isFile,
                   PMString& received, uint32& status) {
  if (!client.OpenUrl(serverAddress, nullptr, nullptr, kUserAgent)) return FailureOf(client);
  client.ClearArguments();
  client.AddArgument("user_info", userInfo, false);
  client.AddArgument(fieldName, fieldValue, isFile);
  if (!client.Request(path, kRequestPostMultipart, nullptr)) return FailureOf(client);
  status = client.StatusCode();
  uint64_t declared = 0;
  const bool hasLength = client.DeclaredLength(declared);
  const uint64_t read = ReadAnswer(client, received);
  // Wine's WinINet may end a wait for the headers that timed out as if
  // they had come: no status, and then a read that fails.
  if (status == 0 && client.LastFailure() != kClientNoFailure) return kClientTimedOut;
  if (client.LastFailure() != kClientNoFailure) return client.LastFailure();
  if (status == 0 || (hasLength && read < declared)) return kClientBrokenAnswer;
  return kClientNoFailure;
}

bool16 Exchange(const char* serverAddress, const char* path, const char* userInfo,
                const char* fieldName, const char* fieldValue, bool isFile, PMString& answer,
                int32& errorCode, ServiceReport* report, uint32 timeoutSeconds) {
  errorCode = kFailure;
  ServiceReport seen;
  try {
    seen.failure = isFile ? CheckUploadFile(fieldValue) : kClientNoFailure;
    PMString received;
    if (seen.failure == kClientNoFailure) {
      VostraW3Client client;  // its destructor closes whatever a failure left open
      const uint32 ms = timeoutSeconds * 1000;
      client.SetTimeouts(std::min(timeoutSeconds, kConnectTimeoutSeconds) * 1000, ms, ms);
      seen.failure = Post(client, serverAddress, path, userInfo, fieldName, fieldValue, isFile,
                          received, seen.status);
      client.Close();
    }
    if (seen.failure == kClientNoFailure) {
      answer.Append(received);
      errorCode = kSuccess;
    }
  } catch (...) {
    // Out of memory: a failure like any other, and the string as it was.
    seen.failure = kClientCannotConnect;
  }
  if (report) *report = seen;
  return errorCode == kSuccess ? kTrue : kFalse;
}

}  // namespace

bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode, ServiceReport* report,
                             uint32 timeoutSeconds) {
  return Exchange(serverAddress, "/cgi-bin/hml2indesign.cgi", userInfo, "fileUpload", hmlPath, true,
                  answer, errorCode, report, timeoutSeconds);
}

bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode, ServiceReport* report,
                            uint32 timeoutSeconds) {
  return Exchange(serverAddress, "/cgi-bin/terminate.cgi", userInfo, "end_message", endMessage,
                  false, answer, errorCode, report, timeoutSeconds);
}

#include "http/ConversionService.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/UniqueHandle.h"
#include "http/VostraW3Client.h"

const char kUserAgent[] = "Mozilla/4.0 (compatible; )";

namespace {

// Each read takes at most this much of what WinINet holds.
constexpr uint32_t kReadPiece = 64 * 1024;
// The answer's bytes are kept in blocks of this size.
constexpr size_t kBlockBytes = 1u << 20;
// The longest UTF-8 sequence a piece border can leave unfinished.
constexpr size_t kMaxCarry = 3;
// How long the caller waits past the deadline for the exchange's own
// verdict (it looks at the deadline after every wait) before it stops
// waiting for it.
constexpr DWORD kGraceMs = 250;

// The answer's bytes as they came, in blocks that never move: a large
// answer needs no single large block of memory until it is decoded.
class AnswerBytes {
 public:
  // Room at the end for the next read; throws std::bad_alloc.
  char* Room(size_t& room) {
    if (blocks_.empty() || used_ == kBlockBytes) {
      blocks_.emplace_back(new char[kBlockBytes]);
      used_ = 0;
    }
    room = kBlockBytes - used_;
    return blocks_.back().get() + used_;
  }
  void Took(size_t n) {
    used_ += n;
    size_ += n;
  }
  uint64_t Size() const { return size_; }
  // Hands each block's bytes to take, in order.
  template <typename Take>
  void ForEach(Take take) const {
    for (size_t i = 0; i < blocks_.size(); ++i)
      take(blocks_[i].get(), i + 1 == blocks_.size() ? used_ : kBlockBytes);
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  uint64_t size_ = 0;
};

// One exchange, shared by the caller and the thread that runs it: the
// thread may outlive the caller's wait, so it owns what it needs.
struct Call {
  std::string server, path, userInfo, fieldName, fieldValue;
  bool isFile = false;
  uint32 timeoutSeconds = 0;
  uint64_t maxAnswerBytes = kAnyAnswerSize;
  uint64_t deadline = 0;  // GetTickCount64

  ServiceReport seen;
  AnswerBytes body;
  host::UniqueHandle<HANDLE, &CloseHandle> done;  // an event, set when the thread has finished
  HMODULE module = nullptr;
};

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

// Whether the text of an answer of so many bytes could have its one block
// of memory now: two bytes a unit, one unit a byte at most.
bool CanHold(uint64_t bytes) {
  if (bytes > (static_cast<uint64_t>(SIZE_MAX) - 16) / 2) return false;
  void* block = HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes * 2 + 16));
  if (!block) return false;
  HeapFree(GetProcessHeap(), 0, block);
  return true;
}

// Reads the body into the call's blocks as it comes; the failure that
// stopped it, if any.
ClientFailure ReadBody(VostraW3Client& client, Call& call) {
  ServiceReport& seen = call.seen;
  try {
    for (;;) {
      size_t room = 0;
      char* at = call.body.Room(room);
      const uint32_t n =
          client.ReadResponse(at, static_cast<uint32_t>(std::min<size_t>(room, kReadPiece)));
      if (n == 0) return client.LastFailure();
      call.body.Took(n);
      if (call.body.Size() > call.maxAnswerBytes) {
        seen.answerBytes = call.body.Size();
        return kClientAnswerTooLarge;
      }
    }
  } catch (const std::bad_alloc&) {
    if (!seen.lengthDeclared) seen.answerBytes = call.body.Size();
    return kClientOutOfMemory;
  }
}

// Sends the request and reads the answer; the failure that stopped it, if
// any. An answer that ends before its declared length, or whose read
// fails, is broken however much of it came.
ClientFailure Post(VostraW3Client& client, Call& call) {
  if (!client.OpenUrl(call.server.c_str(), nullptr, nullptr, kUserAgent)) return FailureOf(client);
  client.ClearArguments();
  client.AddArgument("user_info", call.userInfo.c_str(), false);
  client.AddArgument(call.fieldName.c_str(), call.fieldValue.c_str(), call.isFile);
  if (!client.Request(call.path.c_str(), kRequestPostMultipart, nullptr)) return FailureOf(client);
  ServiceReport& seen = call.seen;
  seen.status = client.StatusCode();
  uint64_t declared = 0;
  seen.lengthDeclared = client.DeclaredLength(declared);
  if (seen.lengthDeclared) {
    seen.answerBytes = declared;
    if (declared > call.maxAnswerBytes) return kClientAnswerTooLarge;
    // Refused before it is read when its text could not be held anyway.
    if (!CanHold(declared)) return kClientOutOfMemory;
  }
  const ClientFailure read = ReadBody(client, call);
  if (read == kClientAnswerTooLarge || read == kClientOutOfMemory) return read;
  // Wine's WinINet may end a wait for the headers that timed out as if
  // they had come: no status, and then a read that fails.
  if (seen.status == 0 && read != kClientNoFailure) return kClientTimedOut;
  if (read != kClientNoFailure) return read;
  if (seen.status == 0 || (seen.lengthDeclared && call.body.Size() < declared))
    return kClientBrokenAnswer;
  return kClientNoFailure;
}

// The exchange itself, on whichever thread runs it. Nothing leaves.
void Perform(Call& call) {
  try {
    VostraW3Client client;  // its destructor closes whatever a failure left open
    const uint32 ms = call.timeoutSeconds * 1000;
    client.SetTimeouts(std::min(call.timeoutSeconds, kConnectTimeoutSeconds) * 1000, ms, ms);
    client.SetDeadline(call.deadline);
    call.seen.failure = Post(client, call);
    client.Close();
  } catch (const std::bad_alloc&) {
    call.seen.failure = kClientOutOfMemory;
  } catch (...) {
    call.seen.failure = kClientCannotConnect;
  }
}

// The exchange's thread. It holds a reference to this module, so that the
// plug-in stays loaded while an exchange given up on is still ending, and
// lets go of it as it exits.
DWORD WINAPI RunCall(void* parameter) {
  HMODULE module = nullptr;
  {
    const std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(parameter));
    Call& call = **owner;
    module = call.module;
    Perform(call);
    SetEvent(call.done.Get());
  }
  if (module) FreeLibraryAndExitThread(module, 0);
  return 0;
}

// Runs the exchange on a thread of its own and waits for it until the
// deadline; true when it ended in time (its verdict is in the call).
bool RunUntilDeadline(const std::shared_ptr<Call>& call) {
  call->done.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HMODULE module = nullptr;
  if (!call->done || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                         reinterpret_cast<LPCWSTR>(&RunCall), &module)) {
    Perform(*call);  // no thread to be had: the deadline is still looked at between steps
    return true;
  }
  call->module = module;
  std::unique_ptr<std::shared_ptr<Call>> handed(new std::shared_ptr<Call>(call));
  HANDLE thread = CreateThread(nullptr, 0, &RunCall, handed.get(), 0, nullptr);
  if (!thread) {
    FreeLibrary(module);
    call->module = nullptr;
    Perform(*call);
    return true;
  }
  handed.release();
  CloseHandle(thread);
  const uint64_t now = GetTickCount64();
  const uint64_t left = call->deadline > now ? call->deadline - now : 0;
  const DWORD wait = call->deadline == 0
                         ? INFINITE
                         : static_cast<DWORD>(std::min<uint64_t>(left + kGraceMs, INFINITE - 1));
  return WaitForSingleObject(call->done.Get(), wait) == WAIT_OBJECT_0;
}

// The answer's bytes decoded from UTF-8 into text, after what text held.
// Every byte gives at most one UTF-16 unit, so the room reserved first (in
// this module, where running out of memory can be caught) is all the
// decoding takes. A character cut by a piece border waits for the rest of
// it, and a zero byte is dropped alone wherever the network happens to cut
// the stream. Throws std::bad_alloc, text unchanged.
void Decode(const AnswerBytes& body, PMString& text) {
  const uint64_t units = static_cast<uint64_t>(text.CharCount()) + body.Size();
  if (units > static_cast<uint64_t>(PMString::kMaxCount)) throw std::bad_alloc();
  text.Reserve(static_cast<int32>(units));
  char buffer[kMaxCarry + kReadPiece];
  size_t carry = 0;
  body.ForEach([&](const char* bytes, size_t size) {
    for (size_t at = 0; at < size;) {
      const size_t n = std::min<size_t>(kReadPiece, size - at);
      std::memcpy(buffer + carry, bytes + at, n);
      at += n;
      char* end = std::remove(buffer + carry, buffer + carry + n, '\0');
      const size_t length = static_cast<size_t>(end - buffer);
      const size_t used = text.AppendUtf8(buffer, length, kFalse);
      carry = length - used;
      if (carry > kMaxCarry) {  // cannot happen with a sound decoder; never overrun the buffer
        text.AppendUtf8(buffer + used, carry, kTrue);
        carry = 0;
      }
      std::memmove(buffer, buffer + used, carry);
    }
  });
  if (carry != 0) text.AppendUtf8(buffer, carry, kTrue);  // a cut character at the very end
}

// The decoded answer after what answer held. An empty answer takes the
// decoded text's memory as it is; otherwise the room is reserved here
// first, for the same reason as in Decode.
void AppendAnswer(const AnswerBytes& body, PMString& answer) {
  PMString received;
  Decode(body, received);
  if (answer.IsEmpty()) {
    const bool16 translatable = answer.IsTranslatable();
    answer = std::move(received);
    answer.SetTranslatable(translatable);
    return;
  }
  const int64_t units = static_cast<int64_t>(answer.CharCount()) + received.CharCount();
  if (units > PMString::kMaxCount) throw std::bad_alloc();
  answer.Reserve(static_cast<int32>(units));
  answer.Append(received);
}

bool16 Exchange(const char* serverAddress, const char* path, const char* userInfo,
                const char* fieldName, const char* fieldValue, bool isFile, PMString& answer,
                int32& errorCode, ServiceReport* report, uint32 timeoutSeconds,
                uint64 maxAnswerBytes) {
  errorCode = kFailure;
  ServiceReport seen;
  try {
    seen.failure = isFile ? CheckUploadFile(fieldValue) : kClientNoFailure;
    if (seen.failure == kClientNoFailure) {
      std::shared_ptr<Call> call = std::make_shared<Call>();
      call->server = serverAddress ? serverAddress : "";
      call->path = path;
      call->userInfo = userInfo ? userInfo : "";
      call->fieldName = fieldName;
      call->fieldValue = fieldValue ? fieldValue : "";
      call->isFile = isFile;
      call->timeoutSeconds = timeoutSeconds;
      call->maxAnswerBytes = maxAnswerBytes;
      // 0 seconds: no deadline, and WinINet's own time-outs.
      call->deadline = timeoutSeconds == 0 ? 0 : GetTickCount64() + uint64_t{timeoutSeconds} * 1000;
      if (RunUntilDeadline(call)) {
        seen = call->seen;
      } else {
        seen = ServiceReport();
        seen.failure = kClientTimedOut;
      }
      if (seen.failure == kClientNoFailure) {
        seen.answerBytes = call->body.Size();
        try {
          AppendAnswer(call->body, answer);
          errorCode = kSuccess;
        } catch (const std::bad_alloc&) {
          seen.failure = kClientOutOfMemory;
          seen.answerBytes = call->body.Size();
        }
      }
    }
  } catch (const std::bad_alloc&) {
    seen.failure = kClientOutOfMemory;
  } catch (...) {
    seen.failure = kClientCannotConnect;
  }
  if (report) *report = seen;
  return errorCode == kSuccess ? kTrue : kFalse;
}

}  // namespace

bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode, ServiceReport* report,
                             uint32 timeoutSeconds, uint64 maxAnswerBytes) {
  return Exchange(serverAddress, "/cgi-bin/hml2indesign.cgi", userInfo, "fileUpload", hmlPath, true,
                  answer, errorCode, report, timeoutSeconds, maxAnswerBytes);
}

bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode, ServiceReport* report,
                            uint32 timeoutSeconds, uint64 maxAnswerBytes) {
  return Exchange(serverAddress, "/cgi-bin/terminate.cgi", userInfo, "end_message", endMessage,
                  false, answer, errorCode, report, timeoutSeconds, maxAnswerBytes);
}

// Form fields and the multipart/form-data POST of VostraW3Client.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Failure.h"
#include "host/UniqueHandle.h"
#include "http/VostraW3Client.h"

const char kMultipartBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

namespace {

// The file is read in blocks of this size straight into its place in the body.
constexpr DWORD kFileBlock = 1024;
// The body goes out in writes of this size.
constexpr uint32_t kSendPiece = 1u << 20;

const char kCrLf[] = "\r\n";

// A part's header text, built once: its size is taken from this same text,
// so the size measured and the bytes written cannot disagree.
//   "--" B "\r\nContent-Disposition: form-data; name=\"" name "\"\r\n\r\n"            then value
//   "\r\n"
//   "--" B "\r\nContent-Disposition: form-data; name=\"" name "\"; filename=\"" path "\"\r\n\r\n"
//   then the file "\r\n"
std::string PartHeader(const FormArgument& a, const char* boundary) {
  std::string header =
      std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + a.Name();
  if (a.IsFile()) header += "\"; filename=\"" + a.Value();
  return header + "\"\r\n\r\n";
}

// "--" B "--\r\n"
std::string ClosingDelimiter(const char* boundary) {
  return std::string("--") + boundary + "--\r\n";
}

host::UniqueFile OpenForReading(const std::string& ansiPath) {
  try {
    WideText path(ansiPath.c_str());
    return host::UniqueFile(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  } catch (const HttpFailure&) {
    return host::UniqueFile();
  }
}

// The size of an open file, or -1 when it cannot be told.
int64_t SizeOf(const host::UniqueFile& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) return -1;
  return size.QuadPart;
}

// A file whose size cannot be told counts as empty.
uint64_t BytesOf(const host::UniqueFile& file) {
  return static_cast<uint64_t>(std::max<int64_t>(SizeOf(file), 0));
}

// Appends bytes at a write position; the callers have measured the room.
struct Writer {
  char* at;
  void Put(const char* s, size_t n) {
    std::memcpy(at, s, n);
    at += n;
  }
  void Put(const std::string& s) { Put(s.data(), s.size()); }
};

}  // namespace

int64_t ReadableFileSize(const char* ansiPath) {
  const host::UniqueFile file = OpenForReading(ansiPath ? ansiPath : "");
  return file ? SizeOf(file) : -1;
}

// ---- FormArgument ----

FormArgument::FormArgument(const char* name, const char* value, bool isFile)
    : name_(name ? name : ""), value_(value ? value : ""), isFile_(isFile) {}

uint64_t FormArgument::EstimateSize(const char* boundary) const {
  const uint64_t header = PartHeader(*this, boundary).size();
  if (!isFile_) return header + value_.size() + std::strlen(kCrLf);
  const host::UniqueFile file = OpenForReading(value_);
  if (!file) return header;  // the part carries its header only
  return header + BytesOf(file) + std::strlen(kCrLf);
}

namespace {

// Reads the file into the room after its header, then the closing line; a
// file that grew since it was measured is cut at the room left for it.
void PutFile(Writer& w, const host::UniqueFile& file, size_t room) {
  const uint64_t limit = std::min<uint64_t>(BytesOf(file), room - std::strlen(kCrLf));
  uint64_t counted = 0;
  while (counted < limit) {
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(kFileBlock, limit - counted));
    DWORD got = 0;
    if (!ReadFile(file.Get(), w.at, want, &got, nullptr) || got == 0) break;
    w.at += got;
    counted += got;
  }
  w.Put(kCrLf);
}

}  // namespace

size_t FormArgument::WritePart(char* dest, size_t room, const char* boundary) const {
  const std::string header = PartHeader(*this, boundary);
  const uint64_t plain = header.size() + (isFile_ ? 0 : value_.size() + std::strlen(kCrLf));
  if (plain > room) return 0;

  Writer w{dest};
  w.Put(header);
  if (!isFile_) {
    w.Put(value_);
    w.Put(kCrLf);
    return static_cast<size_t>(w.at - dest);
  }
  const host::UniqueFile file = OpenForReading(value_);
  if (file && room - header.size() >= std::strlen(kCrLf)) PutFile(w, file, room - header.size());
  return static_cast<size_t>(w.at - dest);
}

// ---- the argument list ----

void VostraW3Client::AddArgument(const char* name, const char* value, bool isFile) {
  arguments_.push_back(std::unique_ptr<FormArgument>(new FormArgument(name, value, isFile)));
}

void VostraW3Client::ClearArguments() { arguments_.clear(); }

uint64_t VostraW3Client::EstimateMultipartSize() const {
  uint64_t total = 0;
  for (const auto& a : arguments_) total += a->EstimateSize(kMultipartBoundary);
  return total;
}

uint32_t VostraW3Client::BuildMultipartBody(char*& body, const char* boundary) {
  ClientFailure why = kClientNoFailure;
  return BuildBody(body, boundary, why);
}

uint32_t VostraW3Client::BuildBody(char*& body, const char* boundary, ClientFailure& why) {
  why = kClientFileTooLarge;
  if (body != nullptr) return 0;
  const std::string closing = ClosingDelimiter(boundary);

  // Each part is measured once and written into exactly its own room, so
  // that no field, path or file can write past the block.
  std::vector<uint64_t> sizes;
  sizes.reserve(arguments_.size());
  uint64_t total = closing.size();
  for (const auto& a : arguments_) {
    sizes.push_back(a->EstimateSize(boundary));
    total += sizes.back();
    if (total > kMaxMultipartBody) return 0;
  }

  host::UniqueHeapBlock<char> block(static_cast<char*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(total + 1))));
  if (!block) return 0;
  Writer w{block.Get()};
  for (size_t i = 0; i < arguments_.size(); ++i) {
    const size_t written = arguments_[i]->WritePart(w.at, static_cast<size_t>(sizes[i]), boundary);
    // A file that shrank or failed a read since it was measured: the
    // part would go out cut, and the server take it for the document.
    if (written != sizes[i]) {
      why = kClientFileUnreadable;
      return 0;
    }
    w.at += written;
  }
  w.Put(closing);
  body = block.Release();
  return static_cast<uint32_t>(total);
}

// ---- the POST ----

namespace {

// One request header line, widened for the call.
void AddHeader(void* request, const std::string& line) {
  WideText wide(line.c_str());
  if (!HttpAddRequestHeadersW(request, wide, static_cast<DWORD>(line.size()),
                              HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    throw HttpFailure("additional header failed...");
}

}  // namespace

bool VostraW3Client::PostMultipart(const char* objectPath, const char* referrer) {
  PrepareRequest("POST", objectPath, referrer);
  AddHeader(request_.Get(), std::string("Content-Type: multipart/form-data; boundary=") +
                                kMultipartBoundary + kCrLf);

  host::UniqueHeapBlock<char> body;
  ClientFailure why = kClientNoFailure;
  const uint32_t n = BuildBody(*body.Receive(), kMultipartBoundary, why);
  if (n == 0) throw HttpFailure("body too large...", why);
  AddHeader(request_.Get(), "Content-Length: " + std::to_string(static_cast<int>(n)) + kCrLf);

  INTERNET_BUFFERSW in;
  std::memset(&in, 0, sizeof in);
  in.dwStructSize = sizeof in;
  static_assert(sizeof(INTERNET_BUFFERSW) == 40, "the buffers-in record is 40 bytes");
  CheckDeadline();
  if (!HttpSendRequestExW(request_.Get(), &in, nullptr, HSR_INITIATE, 0))
    throw HttpFailure("request failed");

  // The body in pieces, so that the deadline is looked at between them; a
  // short count goes on with the rest rather than leaving the server
  // waiting for bytes that never come.
  BoundWaits();
  uint32_t sent = 0;
  while (sent < n) {
    CheckDeadline();
    DWORD written = 0;
    const DWORD piece = std::min<uint32_t>(kSendPiece, n - sent);
    if (!InternetWriteFile(request_.Get(), body.Get() + sent, piece, &written) || written == 0)
      throw HttpFailure("request failed");
    sent += std::min<uint32_t>(written, n - sent);
  }
  body.Reset();  // the answer may be large: the body's memory goes first
  CheckDeadline();
  BoundWaits();
  if (!HttpEndRequestW(request_.Get(), nullptr, HSR_INITIATE, 0))
    throw HttpFailure("request failed");
  CheckDeadline();
  return true;
}

// Form fields and the multipart/form-data POST of VostraW3Client.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Failure.h"
#include "http/VostraW3Client.h"

const char kMultipartBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

namespace {

const wchar_t kContentTypeHeader[] =
    L"Content-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
static_assert(sizeof kContentTypeHeader / sizeof(wchar_t) - 1 == 78, "the content type header is 78 bytes");

// The file is read in blocks of this size straight into its place in the body.
constexpr DWORD kFileBlock = 1024;

// Fixed text around the name (and path) of a part header:
//   "--" B "\r\nContent-Disposition: form-data; name=\"" name "\"\r\n\r\n" value "\r\n"
//   "--" B "\r\nContent-Disposition: form-data; name=\"" name "\"; filename=\"" path "\"\r\n\r\n"
const char kDisposition[] = "\r\nContent-Disposition: form-data; name=\"";
const char kPlainEnd[] = "\"\r\n\r\n";
const char kFileName[] = "\"; filename=\"";
const char kCrLf[] = "\r\n";

constexpr size_t Len(const char* s) { return std::char_traits<char>::length(s); }

class FileHandle {
public:
    explicit FileHandle(const std::string& ansiPath) {
        try {
            WideText path(ansiPath.c_str());
            h_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        } catch (const HttpFailure&) {
            h_ = INVALID_HANDLE_VALUE;
        }
    }
    ~FileHandle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    uint64_t Size() const {
        LARGE_INTEGER size;
        if (!GetFileSizeEx(h_, &size) || size.QuadPart < 0) return 0;
        return static_cast<uint64_t>(size.QuadPart);
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Appends bytes at a write position; the callers have measured the room.
struct Writer {
    char* at;
    void Put(const char* s, size_t n) {
        std::memcpy(at, s, n);
        at += n;
    }
    void Put(const char* s) { Put(s, std::strlen(s)); }
    void Put(const std::string& s) { Put(s.data(), s.size()); }
};

}  // namespace

int64_t ReadableFileSize(const char* ansiPath) {
    FileHandle file(ansiPath ? ansiPath : "");
    if (!file.IsOpen()) return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) return -1;
    return size.QuadPart;
}

// ---- FormArgument ----

FormArgument::FormArgument(const char* name, const char* value, bool isFile)
    : name_(name ? name : ""), value_(value ? value : ""), isFile_(isFile) {}

namespace {

uint64_t HeaderSize(const FormArgument& a, size_t boundaryLength) {
    uint64_t n = 2 + boundaryLength + Len(kDisposition) + a.Name().size();
    if (a.IsFile()) return n + Len(kFileName) + a.Value().size() + Len(kPlainEnd);
    return n + Len(kPlainEnd);
}

}  // namespace

uint64_t FormArgument::EstimateSize(const char* boundary) const {
    const uint64_t header = HeaderSize(*this, std::strlen(boundary));
    if (!isFile_) return header + value_.size() + Len(kCrLf);
    FileHandle file(value_);
    if (!file.IsOpen()) return header;  // the part carries its header only
    return header + file.Size() + Len(kCrLf);
}

size_t FormArgument::WritePart(char* dest, size_t room, const char* boundary) const {
    const uint64_t header = HeaderSize(*this, std::strlen(boundary));
    const uint64_t plain = header + (isFile_ ? 0 : value_.size() + Len(kCrLf));
    if (plain > room) return 0;

    Writer w{dest};
    w.Put("--");
    w.Put(boundary);
    w.Put(kDisposition);
    w.Put(name_);
    if (!isFile_) {
        w.Put(kPlainEnd);
        w.Put(value_);
        w.Put(kCrLf);
        return static_cast<size_t>(w.at - dest);
    }
    w.Put(kFileName);
    w.Put(value_);
    w.Put(kPlainEnd);
    const size_t h = static_cast<size_t>(w.at - dest);

    FileHandle file(value_);
    if (!file.IsOpen() || room - h < Len(kCrLf)) return h;
    // A file that grew since it was measured is cut at the room left for it.
    const uint64_t limit = std::min<uint64_t>(file.Size(), room - h - Len(kCrLf));
    uint64_t counted = 0;
    while (counted < limit) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(kFileBlock, limit - counted));
        DWORD got = 0;
        if (!ReadFile(file.Get(), w.at, want, &got, nullptr) || got == 0) break;
        w.at += got;
        counted += got;
    }
    w.Put(kCrLf);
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
    const size_t b = std::strlen(boundary);
    const uint64_t closing = 2 + b + 4;  // "--" B "--\r\n"

    // Each part is measured once and written into exactly its own room, so
    // that no field, path or file can write past the block.
    std::vector<uint64_t> sizes;
    sizes.reserve(arguments_.size());
    uint64_t total = closing;
    for (const auto& a : arguments_) {
        sizes.push_back(a->EstimateSize(boundary));
        total += sizes.back();
        if (total > kMaxMultipartBody) return 0;
    }

    char* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(total + 1)));
    if (block == nullptr) return 0;
    size_t p = 0;
    for (size_t i = 0; i < arguments_.size(); ++i) {
        const size_t written = arguments_[i]->WritePart(block + p, static_cast<size_t>(sizes[i]), boundary);
        // A file that shrank or failed a read since it was measured: the
        // part would go out cut, and the server take it for the document.
        if (written != sizes[i]) {
            HeapFree(GetProcessHeap(), 0, block);
            why = kClientFileUnreadable;
            return 0;
        }
        p += written;
    }
    Writer w{block + p};
    w.Put("--");
    w.Put(boundary);
    w.Put("--\r\n");
    body = block;
    return static_cast<uint32_t>(p + closing);
}

// ---- the POST ----

namespace {

// The body from the process heap, freed on every path out of the POST.
struct HeapBlock {
    char* p = nullptr;
    ~HeapBlock() {
        if (p) HeapFree(GetProcessHeap(), 0, p);
    }
};

}  // namespace

bool VostraW3Client::PostMultipart(const char* objectPath, const char* referrer) {
    PrepareRequest("POST", objectPath, referrer);
    if (!HttpAddRequestHeadersW(request_, kContentTypeHeader, 78, HTTP_ADDREQ_FLAG_ADD_IF_NEW))
        throw HttpFailure("additional header failed...");

    HeapBlock body;
    ClientFailure why = kClientNoFailure;
    const uint32_t n = BuildBody(body.p, kMultipartBoundary, why);
    if (n == 0) throw HttpFailure("body too large...", why);

    char length[1024] = {};
    std::snprintf(length, sizeof length, "Content-Length: %d\r\n", static_cast<int>(n));
    {
        WideText lengthW(length);
        if (!HttpAddRequestHeadersW(request_, lengthW, static_cast<DWORD>(std::strlen(length)),
                                    HTTP_ADDREQ_FLAG_ADD_IF_NEW))
            throw HttpFailure("additional header failed...");
    }

    INTERNET_BUFFERSW in;
    std::memset(&in, 0, sizeof in);
    in.dwStructSize = sizeof in;
    static_assert(sizeof(INTERNET_BUFFERSW) == 40, "the buffers-in record is 40 bytes");
    if (!HttpSendRequestExW(request_, &in, nullptr, HSR_INITIATE, 0)) throw HttpFailure("request failed");

    // One write of the whole body; a short count goes on with the rest
    // rather than leaving the server waiting for bytes that never come.
    uint32_t sent = 0;
    while (sent < n) {
        DWORD written = 0;
        if (!InternetWriteFile(request_, body.p + sent, n - sent, &written) || written == 0)
            throw HttpFailure("request failed");
        sent += std::min<uint32_t>(written, n - sent);
    }
    if (!HttpEndRequestW(request_, nullptr, HSR_INITIATE, 0)) throw HttpFailure("request failed");
    return true;
}

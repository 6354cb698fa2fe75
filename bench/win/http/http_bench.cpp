// The two service calls against plain Winsock, on the same loopback peer in
// the same run: a 50 MB upload through SendConversionRequest, and a 20 MB
// answer read through it; the reference sends the same request bytes and
// reads the same answer over a bare socket. Prints the time of each and
// their ratio, and the memory the upload needs beyond the file's size.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "http/ConversionService.h"
#include "testpeer/HttpPeer.h"
#include "testsupport/Files.h"

namespace {

// Decimal megabytes, so that dividing by 1e6 in the report gives round figures: 50 and 20.
constexpr size_t kUploadSize = 50u * 1000 * 1000;
constexpr size_t kDownloadSize = 20u * 1000 * 1000;
// Each timing is the smallest of this many rounds, since other work on the machine can only add
// time.
constexpr int kRounds = 5;
const char kIdentity[] = "5d1f0e3a-7c2b-4e8f-9a61-0b2c3d4e5f60::8";
// The dashes here belong to the boundary itself. Multipart puts two more before it in the body, so
// a delimiter line there starts with four.
const char kBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A file of that size, written from a small buffer so that it costs the
// process no memory.
void WriteFile(const std::wstring& path, size_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string block(1 << 16, '\0');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>("<HWPML>\xC7\xD1\xB1\xDB</P>\r\n"[i % 22]);
  for (size_t done = 0; done < size;) {
    // The last piece is cut to what is left: 50,000,000 bytes make 762 whole blocks of 65,536 and
    // one of 61,568.
    DWORD n = static_cast<DWORD>(std::min(block.size(), size - done)), w = 0;
    ::WriteFile(h, block.data(), n, &w, nullptr);
    done += w;
  }
  CloseHandle(h);
}

// A new loopback TCP connection for one exchange. The caller owns the socket; PlainExchange closes
// it once the answer is read.
SOCKET ConnectTo(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// The reference: the same request over a bare socket. The whole request is
// one buffer, the file read into it with one call; the answer is read in
// chunks of the same 2048 bytes and decoded to UTF-16 once at the end.
std::wstring PlainExchange(uint16_t port, const std::string& fieldName, const std::string& value,
                           bool isFile, const std::string& path, size_t readSize = 2048) {
  // With isFile, value is a path that serves both as the filename sent and as the file opened
  // here. Without it, value is the field's own content and no file is touched.
  const std::string b = kBoundary;
  std::string first = "--" + b + "\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\n" +
                      kIdentity + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" +
                      fieldName + "\"";
  first += isFile ? "; filename=\"" + value + "\"\r\n\r\n" : "\r\n\r\n" + value;
  const std::string closing = "\r\n--" + b + "--\r\n";

  HANDLE file = INVALID_HANDLE_VALUE;
  // Stays zero when there is no file, so the length sum below holds in both cases.
  LARGE_INTEGER size{};
  if (isFile) {
    file = CreateFileA(value.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    GetFileSizeEx(file, &size);
  }
  // Content-Length must be known before the head can be written, so the file's size is asked for
  // first and its bytes are read later, straight into their place in the request.
  const size_t bodyLength = first.size() + static_cast<size_t>(size.QuadPart) + closing.size();
  const std::string head = "POST " + path +
                           " HTTP/1.0\r\nAccept: */*\r\n"
                           "Content-Type: multipart/form-data; boundary=" +
                           b +
                           "\r\n"
                           "Content-Length: " +
                           std::to_string(bodyLength) +
                           "\r\n"
                           "Host: 127.0.0.1:" +
                           std::to_string(port) +
                           "\r\n"
                           "User-Agent: Mozilla/4.0 (compatible; )\r\n\r\n";
  const size_t total = head.size() + bodyLength;
  // Flag 0 leaves the block unfilled. Clearing some 50 MB that is overwritten at once would be
  // charged to the reference's time.
  char* request = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, total));
  char* at = request;
  at = std::copy(head.begin(), head.end(), at);
  at = std::copy(first.begin(), first.end(), at);
  if (isFile) {
    DWORD got = 0;
    // One read covers the whole file; the length is a DWORD, so this holds for files below 4 GB.
    // The closing boundary goes right after the bytes read.
    ReadFile(file, at, static_cast<DWORD>(size.QuadPart), &got, nullptr);
    at += got;
    CloseHandle(file);
  }
  at = std::copy(closing.begin(), closing.end(), at);

  SOCKET s = ConnectTo(port);
  for (size_t sent = 0; sent < total;) {
    // send takes an int and may accept less than it is offered, so each call is capped at 1 GiB
    // and the loop moves on by what was taken.
    int n = send(s, request + sent, static_cast<int>(std::min<size_t>(total - sent, 1 << 30)), 0);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  HeapFree(GetProcessHeap(), 0, request);

  std::string answer;
  std::vector<char> buffer(readSize);
  int n;
  // Content-Length is not looked at: the answer ends when the peer closes the connection and recv
  // gives 0, or on an error, when it gives a negative number.
  while ((n = recv(s, buffer.data(), static_cast<int>(readSize), 0)) > 0)
    answer.append(buffer.data(), static_cast<size_t>(n));
  closesocket(s);
  size_t bodyAt = answer.find("\r\n\r\n");
  // Without a blank line there is no body, so the text comes out empty, which the upload rounds in
  // main count as a failure.
  bodyAt = bodyAt == std::string::npos ? answer.size() : bodyAt + 4;
  std::wstring text;
  // The first call only counts the UTF-16 units, and the second writes them. An empty body counts
  // as 0 and skips the second call.
  int units = MultiByteToWideChar(CP_UTF8, 0, answer.data() + bodyAt,
                                  static_cast<int>(answer.size() - bodyAt), nullptr, 0);
  text.resize(static_cast<size_t>(units));
  if (units > 0)
    MultiByteToWideChar(CP_UTF8, 0, answer.data() + bodyAt,
                        static_cast<int>(answer.size() - bodyAt), &text[0], units);
  return text;
}

// Builds exactly size bytes: the status line, as many whole paragraphs as fit, then "x" up to the
// length. Repeating whole paragraphs keeps a Hangul character's three bytes from being cut at the
// end. The size must be at least the status line's 19 bytes, or the subtraction for the filling
// would wrap.
std::string AnswerText(size_t size) {
  const std::string paragraph =
      u8"2026\uB144 \uC218\uD559 \uC601\uC5ED: \uD568\uC218 $1f(x)=x^2+1$1\uC758 "
      u8"\uADF8\uB798\uD504\uB97C \uADF8\uB9AC\uC2DC\uC624.\r";
  std::string s = "20261218/120000/7\r\n";
  while (s.size() + paragraph.size() <= size) s += paragraph;
  s.append(size - s.size(), 'x');
  return s;
}

// All in bytes. The peaks are the highest values since the process started and never go down, so a
// later reading still includes whatever came earlier.
struct Memory {
  size_t peakPagefile, pagefile, peakWorkingSet, workingSet;
};

Memory Now() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  // The order must follow the fields of Memory, since they are filled by position.
  return {c.PeakPagefileUsage, c.PagefileUsage, c.PeakWorkingSetSize, c.WorkingSetSize};
}

}  // namespace

int main() {
  const testsupport::TempFolder dir(L"http-bench");
  const std::wstring bigW = dir / L"\uC2DC\uD5D8 \uBB38\uC11C.hml", smallW = dir / L"small.hml";
  WriteFile(bigW, kUploadSize);
  WriteFile(smallW, 1000);
  // Narrow paths, because SendConversionRequest takes char strings and PlainExchange opens the
  // file with CreateFileA.
  const std::string big = testsupport::Ansi(bigW), small = testsupport::Ansi(smallW);

  testpeer::PeerOptions options;
  options.keepBodies = false;  // count the uploads, do not hold them
  testpeer::HttpPeer peer(testpeer::Answer::Ok("20261218/120000/7\r\nok\r"), options);
  const std::string url = peer.Url();
  // Gathers the outcome of every exchange and is looked at only at the end, so the figures are
  // printed even when one has failed.
  bool ok = true;

  // Memory first, while nothing else large has been allocated.
  const Memory before = Now();
  {
    PMString answer;
    int32 code = 1;
    ok &= SendConversionRequest(url.c_str(), kIdentity, big.c_str(), answer, code) == kTrue;
  }
  const Memory after = Now();
  const double bodyMb = kUploadSize / 1e6;
  // Measured from the use at the start to the peak after one upload. The guard gives 0 instead of
  // letting the unsigned difference wrap.
  const size_t grewBy =
      after.peakWorkingSet > before.workingSet ? after.peakWorkingSet - before.workingSet : 0;
  const size_t pagefileGrewBy =
      after.peakPagefile > before.pagefile ? after.peakPagefile - before.pagefile : 0;

  // Starting values larger than any real time, so the first round replaces them.
  double client = 1e9, plain = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    PMString answer;
    int32 code = 1;
    // The two sides take turns within a round, so that a slow spell of the machine is likely to
    // touch both.
    ok &= SendConversionRequest(url.c_str(), kIdentity, big.c_str(), answer, code) == kTrue;
    client = std::min(client, Seconds(t));
    t = std::chrono::steady_clock::now();
    ok &= !PlainExchange(peer.Port(), "fileUpload", big, true, "/cgi-bin/hml2indesign.cgi").empty();
    plain = std::min(plain, Seconds(t));
  }
  // Read before the downloads add requests of their own: one upload for the memory and two in each
  // of 5 rounds make 11, the least the check at the end accepts.
  const size_t uploads = peer.RequestCount();

  const std::string text = AnswerText(kDownloadSize);
  double clientDown = 1e9, plainDown = 1e9, wideDown = 1e9;
  size_t units = 0;
  for (int i = 0; i < kRounds; ++i) {
    // One long answer for each of this round's three exchanges: the service call, the reference,
    // and the reference with large reads.
    peer.Script(testpeer::Answer::Ok(text));
    peer.Script(testpeer::Answer::Ok(text));
    peer.Script(testpeer::Answer::Ok(text));
    auto t = std::chrono::steady_clock::now();
    PMString answer;
    int32 code = 1;
    // The request carries only the 1000-byte file, so nearly all the time goes into reading and
    // decoding the answer.
    ok &= SendConversionRequest(url.c_str(), kIdentity, small.c_str(), answer, code) == kTrue;
    clientDown = std::min(clientDown, Seconds(t));
    units = static_cast<size_t>(answer.CharCount());
    t = std::chrono::steady_clock::now();
    std::wstring reference =
        PlainExchange(peer.Port(), "fileUpload", small, true, "/cgi-bin/hml2indesign.cgi");
    plainDown = std::min(plainDown, Seconds(t));
    // Compared after the clock has been read, so it costs neither side time. Both must give the
    // same UTF-16 text, status line included.
    ok &= reference == answer.GetWString();
    t = std::chrono::steady_clock::now();
    // The same exchange with 65,536-byte reads. Set against the 2048-byte one, it shows how much
    // of the time comes from the number of recv calls.
    reference =
        PlainExchange(peer.Port(), "fileUpload", small, true, "/cgi-bin/hml2indesign.cgi", 65536);
    wideDown = std::min(wideDown, Seconds(t));
    ok &= reference == answer.GetWString();
  }

  // A ratio above 1 means the service call took longer than the bare socket.
  std::printf(
      "upload %.0f MB: SendConversionRequest %.3f s, plain Winsock %.3f s, ratio %.2f (best of "
      "%d)\n",
      bodyMb, client, plain, client / plain, kRounds);
  std::printf(
      "download %.0f MB: SendConversionRequest %.3f s, plain Winsock %.3f s, ratio %.2f (best of "
      "%d, %u UTF-16 units)\n",
      kDownloadSize / 1e6, clientDown, plainDown, clientDown / plainDown, kRounds,
      static_cast<unsigned>(units));
  std::printf(
      "  (plain Winsock reading 64 KB at a time instead of 2048 bytes: %.3f s, ratio %.2f)\n",
      wideDown, clientDown / wideDown);
  // Growth is also given as a share of the file: 5 MB above the start for the 50 MB upload would
  // print as 0.10 times the body.
  std::printf(
      "upload memory: peak working set %.1f MB above the start (%.2f times the body), peak "
      "pagefile %.1f MB above it\n",
      grewBy / 1e6, grewBy / 1e6 / bodyMb, pagefileGrewBy / 1e6);
  // The figures count only if every exchange succeeded, the peer saw all the uploads and the last
  // answer held text; otherwise the exit code is 1.
  if (!ok || uploads < static_cast<size_t>(2 * kRounds + 1) || units == 0) {
    std::printf("http bench: an exchange failed\n");
    return 1;
  }
  return 0;
}

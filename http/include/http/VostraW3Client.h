#pragma once
// A small synchronous HTTP/1.0 client over WinINet: one object serves one
// server for one short exchange (open, one multipart form POST, read the
// body in chunks, close).
//
// Every text of the client is narrow text in the system's ANSI code page; it
// is widened from CP_ACP just before each wide WinINet call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/UniqueHandle.h"

enum SchemeKind : int32_t {
  kSchemeFtp = 0,
  kSchemeHttp = 1,
  kSchemeHttps = 2,
};

enum RequestKind : int32_t {
  kRequestPostMultipart = 2,
};

// What ended the client's last failed operation.
enum ClientFailure : int32_t {
  kClientNoFailure = 0,
  kClientCannotConnect = 1,   // no connection, or the request could not be sent
  kClientTimedOut = 2,        // a connect, send or receive time-out fired
  kClientBrokenAnswer = 3,    // a read of the answer failed
  kClientFileUnreadable = 4,  // a file field's file could not be read whole
  kClientFileTooLarge = 5,    // the body would not fit one block of memory
  kClientAnswerTooLarge = 6,  // the answer is larger than the caller takes
  kClientOutOfMemory = 7,     // the answer did not fit the memory there was
};

// Size of each text output of ParseUrl: a part holds at most 1023 bytes.
constexpr size_t kUrlPartSize = 1024;

// Splits a URL into scheme, user name, password, host, port and path. Every
// text output is a caller's buffer of kUrlPartSize bytes and comes back
// NUL-terminated. Returns false when a part does not fit its buffer; that
// part is then left empty.
bool ParseUrl(const char* url, char* scheme, char* userName, char* password, char* host,
              int32_t* port, char* path);

// The boundary of every multipart body. Its own text begins with two dashes,
// so each delimiter line starts with four.
extern const char kMultipartBoundary[];

// One form field. A file field's value is the full path of the file whose
// bytes the part carries.
class FormArgument {
 public:
  FormArgument(const char* name, const char* value, bool isFile);

  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  bool IsFile() const { return isFile_; }

  // The exact number of bytes that WritePart will write with this boundary,
  // the file's current size included.
  uint64_t EstimateSize(const char* boundary = kMultipartBoundary) const;
  // Writes the part at dest and returns its length. Never writes more than
  // room bytes: a file that grew since it was measured is cut at the room
  // left. A file that cannot be opened gives the header alone.
  size_t WritePart(char* dest, size_t room, const char* boundary) const;

 private:
  std::string name_;
  std::string value_;
  bool isFile_;
};

// The largest body a POST sends: its length must go out as a signed 32-bit
// Content-Length and fit one WinINet write.
constexpr uint64_t kMaxMultipartBody = 0x7FFFFFFEu;

// The size of the file at an ANSI path, or -1 when it cannot be opened for
// reading.
int64_t ReadableFileSize(const char* ansiPath);

// Closes a WinINet HINTERNET (InternetCloseHandle).
void CloseInternetHandle(void* handle);

class VostraW3Client {
 public:
  typedef void* Handle;  // a WinINet HINTERNET
  // The client owns its three handles and closes each once.
  using UniqueInternetHandle = host::UniqueHandle<Handle, &CloseInternetHandle>;

  VostraW3Client();
  // Closes what Close would have closed, in the same order.
  virtual ~VostraW3Client();
  VostraW3Client(const VostraW3Client&) = delete;
  VostraW3Client& operator=(const VostraW3Client&) = delete;

  // Opens the Internet handle and the connection. Port 0 is the scheme's
  // default. Empties the argument list. Null user name or password: none.
  virtual bool Connect(const char* host, int32_t port, const char* userName, const char* password,
                       SchemeKind scheme, const char* agent);
  // Sends the arguments as multipart/form-data to objectPath. Reports
  // failure by throwing; callers use Request.
  virtual bool PostMultipart(const char* objectPath, const char* referrer);

  // Parses url and connects; userName and password, when not null, win
  // over those in the URL.
  bool OpenUrl(const char* url, const char* userName, const char* password, const char* agent);
  // Sends one request of the given kind; true when it was sent.
  bool Request(const char* objectPath, RequestKind kind, const char* referrer);
  // Reads the next bytes of the response body into buffer (not terminated):
  // waits until some are there and hands over those, at most size. 0 at the
  // end of the body or on failure.
  uint32_t ReadResponse(char* buffer, uint32_t size);
  // Closes the request, connection and Internet handles, in that order.
  void Close();

  // Time-outs in milliseconds for the Internet handle of the next Connect;
  // 0 leaves WinINet's own.
  void SetTimeouts(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs);
  // A moment (GetTickCount64) past which a request gives up with
  // kClientTimedOut: checked between the pieces of the body it sends and
  // after every wait for the answer, whose waits are cut to the time left
  // when the answer is asked for. 0: none. WinINet's own time-outs bound one
  // wait each, and a server that sends a byte now and then never lets one
  // fire.
  void SetDeadline(uint64_t tick) { deadline_ = tick; }
  // The answer's HTTP status, once a request has been sent; 0 when WinINet
  // has none.
  uint32_t StatusCode() const;
  // The answer's Content-Length, whatever its size; false when it declared
  // none (or not a number).
  bool DeclaredLength(uint64_t& length) const;
  // What ended the last failed Connect, Request or ReadResponse.
  ClientFailure LastFailure() const { return lastFailure_; }

  void AddArgument(const char* name, const char* value, bool isFile);
  void ClearArguments();
  uint64_t EstimateMultipartSize() const;
  // Allocates the body from the process heap and fills it; returns its
  // length (an empty list gives the closing delimiter alone). Returns 0 and
  // allocates nothing when body is not null on entry, or when the body
  // would not fit kMaxMultipartBody or memory. The caller frees it with
  // HeapFree.
  uint32_t BuildMultipartBody(char*& body, const char* boundary);

  // What the client holds, for its callers' checks.
  Handle InternetHandle() const { return internet_.Get(); }
  Handle ConnectionHandle() const { return connection_.Get(); }
  Handle RequestHandle() const { return request_.Get(); }
  const std::string& Host() const { return host_; }
  const std::string& UserName() const { return userName_; }
  const std::string& Password() const { return password_; }
  const std::string& ObjectPath() const { return objectPath_; }
  int32_t Port() const { return port_; }
  SchemeKind Scheme() const { return scheme_; }
  const std::vector<std::unique_ptr<FormArgument>>& Arguments() const { return arguments_; }

 private:
  void PrepareRequest(const char* verb, const char* objectPath, const char* referrer);
  void ApplyTimeouts(Handle handle);
  // BuildMultipartBody, saying why when it returns 0.
  uint32_t BuildBody(char*& body, const char* boundary, ClientFailure& why);
  void CloseRequest();
  bool QueryNumber(uint32_t query, uint32_t& value) const;
  // Throws kClientTimedOut once the deadline has passed.
  void CheckDeadline() const;
  // The time left before the deadline, in milliseconds, at least 1; 0 when
  // there is no deadline.
  uint32_t MillisecondsLeft() const;
  // Cuts the request's send and receive waits to the time left.
  void BoundWaits();

  // Declared in the order they open, so that they close in the other.
  UniqueInternetHandle internet_;
  UniqueInternetHandle connection_;
  UniqueInternetHandle request_;
  std::string host_;
  std::string userName_;
  std::string password_;
  std::string objectPath_;
  int32_t port_ = 0;
  SchemeKind scheme_ = kSchemeHttp;
  std::vector<std::unique_ptr<FormArgument>> arguments_;
  uint32_t timeouts_[3] = {0, 0, 0};  // connect, send, receive
  uint64_t deadline_ = 0;
  ClientFailure lastFailure_ = kClientNoFailure;
};

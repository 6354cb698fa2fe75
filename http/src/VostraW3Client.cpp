#include "http/VostraW3Client.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Failure.h"

namespace {

// Connect refuses an unknown scheme before it asks, so the default branch serves kSchemeHttp.
int32_t DefaultPort(SchemeKind scheme) {
  switch (scheme) {
    case kSchemeFtp:
      return INTERNET_DEFAULT_FTP_PORT;
    case kSchemeHttps:
      return INTERNET_DEFAULT_HTTPS_PORT;
    default:
      return INTERNET_DEFAULT_HTTP_PORT;
  }
}

// Digits from i up to the first non-digit, as atol reads them; kept within
// 32 bits.
int32_t PortDigits(const std::string& u, size_t i) {
  int64_t value = 0;
  for (; i < u.size() && u[i] >= '0' && u[i] <= '9'; ++i) {
    value = value * 10 + (u[i] - '0');
    // Clamped at each digit, so a long run of digits cannot overflow: "99999999999" gives
    // 2147483647, which Connect then refuses. No digits at all give 0, which Connect takes as the
    // scheme's default.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- ParseUrl ----

bool ParseUrl(const char* url, char* scheme, char* userName, char* password, char* host,
              int32_t* port, char* path) {
  const std::string u(url ? url : "");
  const size_t L = u.size();
  bool fits = true;
  // Copies the range [from, to) into one output; an empty or reversed range gives an empty text.
  // 1024 bytes or more leave no room for the terminator and clear fits, but parsing goes on, so
  // the other outputs are still filled.
  auto put = [&](char* out, size_t from, size_t to) {
    size_t n = to > from ? to - from : 0;
    if (n >= kUrlPartSize) {
      out[0] = '\0';
      fits = false;
      return;
    }
    std::memcpy(out, u.data() + from, n);
    out[n] = '\0';
  };

  size_t authority = 0;
  size_t colon = u.find(':');
  // A colon ends a scheme only when a slash follows it. In "server:8080/a" the next character is
  // '8', so the scheme is "http" and the colon is found again below as the port's.
  if (colon != std::string::npos && colon + 1 < L && u[colon + 1] == '/') {
    put(scheme, 0, colon);
    // The "//" is skipped unseen; a URL that ends inside it has an empty authority.
    authority = colon + 3 < L ? colon + 3 : L;
  } else {
    std::strcpy(scheme, "http");
  }

  size_t hostStart = authority;
  userName[0] = '\0';
  password[0] = '\0';
  size_t at = u.find('@', authority);
  if (at != std::string::npos) {
    size_t c = u.find(':', authority);
    if (c != std::string::npos && c < at) {
      put(userName, authority, c);
      put(password, c + 1, at);
    }
    hostStart = at + 1;
  }

  size_t pathStart = u.find('/', hostStart);
  if (pathStart == std::string::npos) pathStart = L;

  size_t portColon = u.find(':', hostStart);
  if (portColon != std::string::npos && portColon < pathStart) {
    put(host, hostStart, portColon);
    *port = PortDigits(u, portColon + 1);
  } else {
    put(host, hostStart, pathStart);
    if (std::strcmp(scheme, "https") == 0)
      *port = INTERNET_DEFAULT_HTTPS_PORT;
    else if (std::strcmp(scheme, "ftp") == 0)
      *port = INTERNET_DEFAULT_FTP_PORT;
    else
      *port = INTERNET_DEFAULT_HTTP_PORT;
  }

  if (pathStart == L)
    std::strcpy(path, "/");
  else
    put(path, pathStart, L);
  return fits;
}

// ---- VostraW3Client ----

void CloseInternetHandle(void* handle) { InternetCloseHandle(handle); }

VostraW3Client::VostraW3Client() = default;

VostraW3Client::~VostraW3Client() = default;

bool VostraW3Client::OpenUrl(const char* url, const char* userName, const char* password,
                             const char* agent) {
  char scheme[kUrlPartSize] = {};
  char user[kUrlPartSize] = {};
  char pass[kUrlPartSize] = {};
  char host[kUrlPartSize] = {};
  char path[kUrlPartSize] = {};
  int32_t port = 0;
  bool fits = ParseUrl(url, scheme, user, pass, host, &port, path);

  SchemeKind kind = static_cast<SchemeKind>(-1);  // Connect refuses it
  // "https" is tested before "http", because the four-character comparison would match it too.
  if (std::strncmp(scheme, "https", 5) == 0)
    kind = kSchemeHttps;
  else if (std::strncmp(scheme, "http", 4) == 0)
    kind = kSchemeHttp;
  else if (std::strncmp(scheme, "ftp", 3) == 0)
    kind = kSchemeFtp;

  // Set before the fit check and Connect, so it holds the parsed path even when either fails. The
  // early return below leaves lastFailure_ as it was, which is why FailureOf has a fallback for
  // kClientNoFailure.
  objectPath_ = path;
  // A part cut to fit its buffer would reach another server or path.
  if (!fits) return false;

  // An empty part of the URL becomes null, meaning none, while an empty string passed by the
  // caller still wins over the URL.
  const char* u = userName ? userName : (user[0] ? user : nullptr);
  const char* p = password ? password : (pass[0] ? pass : nullptr);
  return Connect(host, port, u, p, kind, agent);
}

bool VostraW3Client::Connect(const char* host, int32_t port, const char* userName,
                             const char* password, SchemeKind scheme, const char* agent) {
  try {
    {
      WideText agentW(agent);
      // PRECONFIG takes the proxy settings configured on the system.
      internet_.Reset(InternetOpenW(agentW, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    }
    if (!internet_) throw HttpFailure("open internet failed...");
    ApplyTimeouts(internet_.Get());

    DWORD service = INTERNET_SERVICE_HTTP;
    DWORD flags = 0;
    // HTTPS uses the same service as HTTP here; encryption is switched on per request, in
    // PrepareRequest.
    switch (scheme) {
      case kSchemeFtp:
        service = INTERNET_SERVICE_FTP;
        flags = INTERNET_FLAG_PASSIVE;
        break;
      case kSchemeHttp:
      case kSchemeHttps:
        break;
      default:
        throw HttpFailure("connect failed...");
    }
    // A port WinINet cannot take would be cut to another one.
    if (port < 0 || port > 0xFFFF || host == nullptr) throw HttpFailure("connect failed...");
    const int32_t usedPort = port == 0 ? DefaultPort(scheme) : port;
    {
      WideText hostW(host), userW(userName), passW(password);
      connection_.Reset(InternetConnectW(internet_.Get(), hostW,
                                         static_cast<INTERNET_PORT>(usedPort), userW, passW,
                                         service, flags, 0));
    }
    if (!connection_) throw HttpFailure("connect failed...");
    ApplyTimeouts(connection_.Get());
    // For HTTP, InternetConnectW does not contact the server yet, so a true result does not prove
    // that the server is reachable; that shows when the request is sent.
    if (InternetAttemptConnect(0) != ERROR_SUCCESS) throw HttpFailure("connect failed...");

    host_ = host;
    port_ = usedPort;
    scheme_ = scheme;
    if (userName) userName_ = userName;
    if (password) password_ = password;
    // Fields added before Connect are lost here, so add them after it.
    ClearArguments();
    lastFailure_ = kClientNoFailure;
    return true;
  } catch (const HttpFailure& f) {
    lastFailure_ = f.kind;
  } catch (...) {
    lastFailure_ = kClientCannotConnect;
  }
  // The connection closes before the Internet handle it was opened from.
  connection_.Reset();
  internet_.Reset();
  return false;
}

void VostraW3Client::SetTimeouts(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs) {
  timeouts_[0] = connectMs;
  timeouts_[1] = sendMs;
  timeouts_[2] = receiveMs;
}

// Set on the Internet handle, and again on the connection: Wine's WinINet
// gives a connection the Internet handle's connect time-out only, and
// without the others it waits for an answer without end.
void VostraW3Client::ApplyTimeouts(Handle handle) {
  // Same order as timeouts_: connect, send, receive.
  static const DWORD kOptions[] = {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                                   INTERNET_OPTION_RECEIVE_TIMEOUT};
  for (size_t i = 0; i < 3; ++i) {
    DWORD ms = timeouts_[i];
    if (ms != 0 && !InternetSetOptionW(handle, kOptions[i], &ms, sizeof ms))
      throw HttpFailure("open internet failed...");
  }
}

bool VostraW3Client::QueryNumber(uint32_t query, uint32_t& value) const {
  // A failed Request or ReadResponse closes the request, so the status and length have to be asked
  // for before the body is read, as Post does.
  if (!request_) return false;
  DWORD number = 0;
  DWORD size = sizeof number;
  // With the NUMBER flag WinINet writes a DWORD instead of text. A header the answer lacks makes
  // the query fail, and value stays untouched.
  if (!HttpQueryInfoW(request_.Get(), query | HTTP_QUERY_FLAG_NUMBER, &number, &size, nullptr))
    return false;
  value = number;
  return true;
}

uint32_t VostraW3Client::StatusCode() const {
  uint32_t status = 0;
  return QueryNumber(HTTP_QUERY_STATUS_CODE, status) ? status : 0;
}

// Read as text: HTTP_QUERY_FLAG_NUMBER answers 32 bits, and an answer may
// declare more.
bool VostraW3Client::DeclaredLength(uint64_t& length) const {
  if (!request_) return false;
  wchar_t text[32] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  if (!HttpQueryInfoW(request_.Get(), HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr))
    return false;
  uint64_t value = 0;
  const wchar_t* p = text;
  while (*p == L' ' || *p == L'\t') ++p;
  if (*p < L'0' || *p > L'9') return false;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(*p - L'0');
  }
  length = value;
  return true;
}

void VostraW3Client::CheckDeadline() const {
  if (deadline_ != 0 && GetTickCount64() >= deadline_)
    throw HttpFailure("time-out...", kClientTimedOut);
}

uint32_t VostraW3Client::MillisecondsLeft() const {
  if (deadline_ == 0) return 0;
  const uint64_t now = GetTickCount64();
  return now >= deadline_ ? 1 : static_cast<uint32_t>(std::min<uint64_t>(deadline_ - now, UINT32_MAX));
}

// Under Wine a time-out set on the request once it is connected bounds the
// waits that follow up to the end of the answer; one set later changes
// nothing (http/PLATFORM-NOTES.md).
void VostraW3Client::BoundWaits() {
  DWORD ms = MillisecondsLeft();
  if (ms == 0 || !request_) return;
  for (DWORD option : {INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    DWORD configured = timeouts_[option == INTERNET_OPTION_SEND_TIMEOUT ? 1 : 2];
    DWORD bound = configured != 0 && configured < ms ? configured : ms;
    InternetSetOptionW(request_.Get(), option, &bound, sizeof bound);
  }
}

void VostraW3Client::PrepareRequest(const char* verb, const char* objectPath,
                                    const char* referrer) {
  if (!connection_) throw HttpFailure("handle not opened...");
  CloseRequest();  // a request still open from an earlier call

  // WinINet reads this list up to the null entry.
  static const wchar_t* const kAcceptTypes[] = {L"*/*", nullptr};
  DWORD flags =
      INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  // scheme_ comes from the last successful Connect.
  if (scheme_ == kSchemeHttps) flags |= INTERNET_FLAG_SECURE;
  {
    WideText verbW(verb), pathW(objectPath), versionW("HTTP/1.0"), referrerW(referrer);
    request_.Reset(HttpOpenRequestW(connection_.Get(), verbW, pathW, versionW, referrerW,
                                    const_cast<const wchar_t**>(kAcceptTypes), flags, 0));
  }
  if (!request_) throw HttpFailure("request failed...");

  WideText accept("Accept: */*\r\n");
  // 13 is the length of the line in characters, CR LF included, and has to change with the text.
  // REPLACE acts on the Accept header that kAcceptTypes gave the request.
  if (!HttpAddRequestHeadersW(request_.Get(), accept, 13, HTTP_ADDREQ_FLAG_REPLACE))
    throw HttpFailure("additional header failed...");
}

bool VostraW3Client::Request(const char* objectPath, RequestKind kind, const char* referrer) {
  SetLastError(ERROR_SUCCESS);  // a failure takes only its own error for a time-out
  // Set in advance, so an unsupported kind or an exception other than HttpFailure, such as a
  // failed allocation, still reports a failure.
  lastFailure_ = kClientCannotConnect;
  if (kind == kRequestPostMultipart) {
    try {
      if (PostMultipart(objectPath, referrer)) {
        objectPath_ = objectPath ? objectPath : "";
        lastFailure_ = kClientNoFailure;
        return true;
      }
    } catch (const HttpFailure& f) {
      lastFailure_ = f.kind;
    } catch (...) {
    }
  }
  CloseRequest();
  return false;
}

uint32_t VostraW3Client::ReadResponse(char* buffer, uint32_t size) {
  DWORD count = 0;
  try {
    if (!request_) throw HttpFailure("connection failed...", kClientBrokenAnswer);
    // Wine's InternetReadFile waits until the whole buffer is full; asked
    // first, WinINet waits for one receive and says what is there.
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request_.Get(), &available, 0, 0))
      throw HttpFailure("response failed...", kClientBrokenAnswer);
    if (available == 0) return 0;  // the end of the body
    CheckDeadline();
    if (size == 0) return 0;
    if (!InternetReadFile(request_.Get(), buffer, std::min<DWORD>(available, size), &count))
      throw HttpFailure("response failed...", kClientBrokenAnswer);
    return count;
  } catch (const HttpFailure& f) {
    lastFailure_ = f.kind;
  } catch (...) {
    lastFailure_ = kClientBrokenAnswer;
  }
  CloseRequest();
  return 0;
}

void VostraW3Client::CloseRequest() { request_.Reset(); }

// The stored texts, the arguments and lastFailure_ survive, so LastFailure still answers after
// Close.
void VostraW3Client::Close() {
  request_.Reset();
  connection_.Reset();
  internet_.Reset();
}

#pragma once
// Private helpers of the client: the failure a step raises, and narrow text
// widened for the wide WinINet and file calls.
#include <windows.h>
#include <wininet.h>

#include <string>

#include "http/VostraW3Client.h"

// A failing step of the client. The reason is for the reader of the code:
// the public operations catch it and turn it into their result and the
// client's LastFailure. The system's error is taken at once, before any
// clean-up can overwrite it: a time-out is told apart by it.
struct HttpFailure {
  explicit HttpFailure(const char* why, ClientFailure what = kClientCannotConnect)
      : reason(why), kind(IsTimeout(GetLastError()) ? kClientTimedOut : what) {}
  // WinINet's own code, or the socket's when Wine passes it through.
  static bool IsTimeout(DWORD error) {
    return error == ERROR_INTERNET_TIMEOUT || error == WSAETIMEDOUT;
  }
  const char* reason;
  ClientFailure kind;
};

// Text in the ANSI code page (CP_ACP) as UTF-16, for one call. A null text
// stays null.
class WideText {
 public:
  explicit WideText(const char* text) {
    if (text == nullptr) return;
    isNull_ = false;
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) throw HttpFailure("text conversion failed...");
    text_.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, &text_[0], n) != n)
      throw HttpFailure("text conversion failed...");
  }
  operator const wchar_t*() const { return isNull_ ? nullptr : text_.c_str(); }

 private:
  std::wstring text_;
  bool isNull_ = true;
};

#pragma once
// Numbers as the host writes them in its messages (0x197A04) and reads them
// in its text resources (0x... hex or decimal), and the full form of a path;
// for host.dll and the headless host, which writes numbers and paths alike.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/Types.h"
#include "host/api.h"

namespace host {

// The full path of path as the system forms it (relative to the current
// folder); the path as given when the system cannot.
HOST_API std::wstring FullPath(const std::wstring& path);

namespace detail {

inline std::string Hex(uint32 v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

// A whole token that is a number from 0 to 0xFFFFFFFF, without a sign or
// leading blanks.
inline bool ParseNumber(const std::string& token, uint32& out) {
  if (token.empty() || token[0] == '-' || token[0] == '+' || token[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(token.c_str(), &end, 0);
  if (errno || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32>(v);
  return true;
}

}  // namespace detail
}  // namespace host

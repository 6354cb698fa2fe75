#pragma once
// Real files and a closed port for the client's tests.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "testsupport/Files.h"

// A fresh temporary folder whose paths come back as the ANSI (CP949) bytes
// that the client takes.
class AnsiFolder : public testsupport::TempFolder {
 public:
  AnsiFolder() : TempFolder(L"http") {}

  std::wstring Wide(const std::wstring& name) const { return *this / name; }
  // The path of name in the folder, in the ANSI code page.
  std::string Path(const std::wstring& name) const { return testsupport::Ansi(Wide(name)); }
  // Writes a file and returns its ANSI path.
  std::string Write(const std::wstring& name, const std::string& bytes) const {
    testsupport::WriteFile(Wide(name), bytes);
    return Path(name);
  }
  // A file of that size that holds no data (sparse where the file system allows).
  std::string Sized(const std::wstring& name, long long size) const {
    HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = size;
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    CloseHandle(h);
    return Path(name);
  }
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  WSADATA d;
  WSAStartup(MAKEWORD(2, 2), &d);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  WSACleanup();
  return ntohs(a.sin_port);
}

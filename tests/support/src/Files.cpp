/*
 * Wraps the Win32 wide-character file calls for tests: scratch folders, whole-file reads and
 * writes, recursive copies and removals, sorted listings, and conversion between wide and byte
 * strings. Writing, creating and copying throw through Fail, while reading, listing and removing
 * report a missing path in their result or simply carry on. TempFolder relies on RemoveTree for
 * its clean-up, and error texts pass names through Utf8 because exceptions carry narrow strings.
 */
#include "testsupport/Files.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

TempFolder::TempFolder(const std::wstring& tag) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // The process id separates programs running at once, the serial separates folders within one. A
  // name left by an earlier run makes CreateDirectoryW fail, and the next serial is tried, up to
  // 100 names.
  static unsigned serial = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100)
      Fail(
          "cannot create a temporary folder with a Hangul name: is the ko_KR.UTF-8 locale "
          "generated?");
    fPath = std::wstring(base) + L"kelvo-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(++serial) + L"-\uD55C";
    if (CreateDirectoryW(fPath.c_str(), nullptr)) break;
  }
}

TempFolder::~TempFolder() { RemoveTree(fPath); }

// Any failure to open gives "<missing>", not just an absent file; an empty file gives an empty
// string.
std::string ReadFile(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes;
  char buffer[4096];
  // The leading :: below picks the Win32 call over this namespace's function of the same name. A
  // successful read of zero bytes marks the end of the file.
  DWORD got = 0;
  while (::ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(f);
  return bytes;
}

// CREATE_ALWAYS empties an existing file first. The folder must already exist.
void WriteFile(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) Fail("cannot write " + Utf8(path));
  DWORD wrote = 0;
  // Empty input skips the write: wrote stays 0, which equals the size, and the file is left
  // created and empty.
  BOOL ok = bytes.empty() ||
            ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  CloseHandle(f);
  if (!ok || wrote != bytes.size()) Fail("cannot write " + Utf8(path));
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// For "C:\a\b" the search starts at index 3 and finds the separator at 4, so "C:\a" is made first
// and the full path last. Failures on the way are ignored, since those folders usually exist; a
// real one surfaces at the last call.
void MakeFolders(const std::wstring& path) {
  // From the first separator after the drive ("C:\").
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    Fail("cannot create " + Utf8(path));
}

// Merges into an existing target and overwrites files of the same name. Only the last folder of
// the target is created, so its parent must exist.
void CopyTree(const std::wstring& from, const std::wstring& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    Fail("cannot create " + Utf8(to));
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot list " + Utf8(from));
  do {
    std::wstring name = found.cFileName;
    // Following these two entries would recurse into the same folder or its parent without end.
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      CopyTree(from + L"\\" + name, to + L"\\" + name);
    else if (!CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE))
      Fail("cannot copy " + Utf8(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

// Works from the leaves up, because RemoveDirectoryW takes only an empty folder. Results of the
// Win32 calls are ignored, so a file still in use stays behind, with its folders, instead of
// raising an error.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(child);
      else
        DeleteFileW(child.c_str());
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
}

std::vector<std::wstring> List(const std::wstring& folder) {
  std::vector<std::wstring> names;
  std::wstring pattern = folder;
  // A root such as "C:\" already ends in a separator and must not get a second one.
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((pattern + L"*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  // The order of enumeration depends on the file system; sorting by code unit gives tests a stable
  // one, with "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The first conversion only measures, the second fills. Passing the length explicitly keeps a
// terminator out of the count, and empty text returns early because the API rejects a length of 0.
std::string Narrow(UINT codePage, const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

std::string Utf8(const std::wstring& text) { return Narrow(CP_UTF8, text); }
// Characters that the system's ANSI code page lacks are replaced, so the result may not convert
// back to the same text.
std::string Ansi(const std::wstring& text) { return Narrow(CP_ACP, text); }

std::wstring FromUtf8(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

}  // namespace testsupport

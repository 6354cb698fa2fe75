#pragma once
// Real files for Windows-side tests: a fresh temporary folder and the few
// file operations the tests need around it. Failures to set things up throw
// std::runtime_error (a test reports it as a failure); reads of a file that
// is not there answer "<missing>", so a comparison shows what went wrong.
#include <string>
#include <vector>

namespace testsupport {

// A new folder under the system's temporary folder, removed with everything
// in it at the end. Its name ends in Hangul, so every path built from it
// goes through the code page.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& tag = L"test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& Path() const { return fPath; }
  std::wstring operator/(const std::wstring& name) const { return fPath + L"\\" + name; }

 private:
  std::wstring fPath;
};

std::string ReadFile(const std::wstring& path);
void WriteFile(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);
bool IsFolder(const std::wstring& path);
// Makes the folder and every missing folder above it.
void MakeFolders(const std::wstring& path);
void CopyTree(const std::wstring& from, const std::wstring& to);
void RemoveTree(const std::wstring& path);
// The names in a folder, sorted, without "." and "..".
std::vector<std::wstring> List(const std::wstring& folder);

std::string Utf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& utf8);
// The text in the ANSI code page (CP949 under the tests' Wine).
std::string Ansi(const std::wstring& text);

}  // namespace testsupport

/*
 * Holds the process-wide choices for the documents folder, the application folder and the locale.
 * Each starts from the system: the user's documents folder, the folder of the running program and
 * the Windows display language. The setters replace these, and Reset brings them back. Folders are
 * kept without trailing separators, so callers can append a separator and a name.
 */
#include "runtime/HostSettings.h"

#include <windows.h>

namespace host {

namespace {

PMString WithoutTrailingSeparator(PMString folder) {
  // The limit of 3 keeps a root such as "C:\" whole, while "C:\a\" becomes "C:\a".
  while (folder.CharCount() > 3 &&
         (folder[folder.CharCount() - 1] == L'\\' || folder[folder.CharCount() - 1] == L'/'))
    folder.Remove(folder.CharCount() - 1, 1);
  return folder;
}

PMString ExecutableFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A null module means the running program, not this library. When the path doesn't fit, the
    // call returns the full buffer size, so only a smaller n is a complete path; otherwise the
    // buffer doubles, 260 to 520 and so on.
    DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return PMString();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  PMString folder(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash));
  folder.SetTranslatable(kFalse);
  return folder;
}

// The user's real documents folder, through the shell. shell32 is loaded on
// demand so that host.dll itself imports only the base system libraries.
bool RealDocumentsFolder(PMString& folder) {
  typedef HRESULT(WINAPI * GetFolderPath)(HWND, int, HANDLE, DWORD, LPWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (!shell) return false;
  bool found = false;
  auto get = reinterpret_cast<GetFolderPath>(
      reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")));
  wchar_t path[MAX_PATH] = {};
  const int kPersonal = 0x0005;  // CSIDL_PERSONAL: "My Documents"
  // Only S_OK counts. The call can also return S_FALSE, a success code meaning that the folder
  // doesn't exist.
  if (get && get(nullptr, kPersonal, nullptr, 0, path) == S_OK && path[0] != 0) {
    folder = WithoutTrailingSeparator(PMString(path));
    folder.SetTranslatable(kFalse);
    found = true;
  }
  FreeLibrary(shell);
  return found;
}

}  // namespace

HostSettings& HostSettings::Instance() {
  static HostSettings settings;
  return settings;
}

HostSettings::HostSettings() { Reset(); }

void HostSettings::Reset() {
  fDocuments = Documents::kReal;
  fDocumentsFolder.Clear();
  fAppFolder.Clear();
  fLocale = DefaultLocale();
}

void HostSettings::UseRealDocumentsFolder() { fDocuments = Documents::kReal; }

// The folder is taken as given, without checking that it exists.
void HostSettings::SetDocumentsFolder(const PMString& folder) {
  fDocuments = Documents::kGiven;
  fDocumentsFolder = WithoutTrailingSeparator(folder);
  fDocumentsFolder.SetTranslatable(kFalse);
}

// Makes GetDocumentsFolder fail, as if the system had no such folder.
void HostSettings::SetDocumentsNotFound() { fDocuments = Documents::kNotFound; }

// On false from kNotFound, folder is left as it was. The real folder is looked up afresh on each
// call, not remembered.
bool HostSettings::GetDocumentsFolder(PMString& folder) const {
  switch (fDocuments) {
    case Documents::kGiven:
      folder = fDocumentsFolder;
      return true;
    case Documents::kNotFound:
      return false;
    case Documents::kReal:
      break;
  }
  return RealDocumentsFolder(folder);
}

void HostSettings::SetAppFolder(const PMString& folder) {
  fAppFolder = WithoutTrailingSeparator(folder);
  fAppFolder.SetTranslatable(kFalse);
}

PMString HostSettings::GetAppFolder() const {
  // An empty setting means the program's own folder. The result can still be empty if Windows
  // can't give the program's path.
  return fAppFolder.IsEmpty() ? ExecutableFolder() : fAppFolder;
}

// An unsupported name is refused and the current locale stays.
bool HostSettings::SetLocale(const std::string& locale) {
  if (locale != "en_US" && locale != "ko_KR") return false;
  fLocale = locale;
  return true;
}

std::string HostSettings::DefaultLocale() {
  // Only the primary language is compared, so any regional form of Korean gives "ko_KR" and every
  // other language gives "en_US".
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_KOREAN ? "ko_KR" : "en_US";
}

}  // namespace host

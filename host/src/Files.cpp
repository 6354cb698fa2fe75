/*
 * Answers questions about paths and creates folders. Name, extension and parent are worked out
 * from the text alone, while the existence checks and folder creation ask Windows. Most steps
 * first drop trailing separators, so "C:\a\" and "C:\a" are treated alike. The application and
 * documents folders come from HostSettings, so a change there shows in the next call.
 */
#include "host/Files.h"

#include <windows.h>

#include "runtime/HostSettings.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The index just after the last separator or colon: 5 for "C:\a\b.txt", 2 for "C:b.txt" and 0 for
// a bare name.
size_t NameStart(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  size_t colon = path.find_last_of(L':');
  size_t start = 0;
  if (slash != std::wstring::npos) start = slash + 1;
  if (colon != std::wstring::npos && colon + 1 > start) start = colon + 1;
  return start;
}

// The path without trailing separators, except a root such as "C:\".
std::wstring Trimmed(std::wstring path) {
  // "C:\a\\" becomes "C:\a", but "C:\" stays, because "C:" alone means the current folder on that
  // drive. A lone "\" stays as well.
  while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == L':'))
    path.pop_back();
  return path;
}

PMString Computed(const std::wstring& text) {
  PMString s(text);
  // Paths are data, so they are marked as not to be looked up for translation.
  s.SetTranslatable(kFalse);
  return s;
}

}  // namespace

PMString IDFile::GetPath() const { return Computed(fPath); }

PMString IDFile::GetName() const {
  std::wstring path = Trimmed(fPath);
  // "C:\docs\" gives "docs", and a root such as "C:\" gives an empty name.
  return Computed(path.substr(NameStart(path)));
}

void* IDFile::operator new(size_t size) { return ::operator new(size); }
void IDFile::operator delete(void* p) { ::operator delete(p); }

IDFile FileUtils::PMStringToSysFile(const PMString& path) { return IDFile(path); }

PMString FileUtils::SysFileToPMString(const IDFile& file) { return file.GetPath(); }

bool16 FileUtils::GetAppFolder(PMString* folder) {
  if (!folder) return kFalse;
  PMString app = host::HostSettings::Instance().GetAppFolder();
  if (app.IsEmpty()) return kFalse;
  *folder = app;
  return kTrue;
}

bool16 FileUtils::GetAppFolder(IDFile* folder) {
  PMString path;
  if (!folder || !GetAppFolder(&path)) return kFalse;
  folder->SetPath(path);
  return kTrue;
}

// False for a null folder or when the settings have no documents folder. The result is only a
// path; nothing is created.
bool16 FileUtils::GetAppDocumentFolder(IDFile* folder, const PMString& subFolder) {
  if (!folder) return kFalse;
  PMString documents;
  if (!host::HostSettings::Instance().GetDocumentsFolder(documents)) return kFalse;
  if (!subFolder.IsEmpty()) {
    documents.Append(L'\\');
    documents.Append(subFolder);
  }
  folder->SetPath(documents);
  return kTrue;
}

bool16 FileUtils::IsDirectory(const IDFile& file) {
  if (file.IsEmpty()) return kFalse;
  DWORD attributes = GetFileAttributesW(Trimmed(file.GetWPath()).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kTrue
                                                                                          : kFalse;
}

// True for folders as well as files; IsDirectory tells them apart.
bool16 FileUtils::DoesFileExist(const IDFile& file) {
  if (file.IsEmpty()) return kFalse;
  return GetFileAttributesW(Trimmed(file.GetWPath()).c_str()) != INVALID_FILE_ATTRIBUTES ? kTrue
                                                                                         : kFalse;
}

// Parents are made from the top down. If only "C:\a" exists, asking for "C:\a\b\c" calls itself
// for "C:\a\b" and then makes "c". The recursion ends at a folder that exists or at a path with no
// parent.
ErrorCode FileUtils::CreateFolderIfNeeded(const IDFile& folder, bool16 createParents) {
  if (folder.IsEmpty()) return kFailure;
  if (IsDirectory(folder)) return kSuccess;
  std::wstring path = Trimmed(folder.GetWPath());
  if (createParents) {
    IDFile parent;
    if (GetParentDirectory(IDFile(path), parent) && !IsDirectory(parent)) {
      ErrorCode made = CreateFolderIfNeeded(parent, kTrue);
      if (made != kSuccess) return made;
    }
  }
  if (CreateDirectoryW(path.c_str(), nullptr)) return kSuccess;
  // Creation also fails if someone else made the folder since the first check, which still counts
  // as success. A plain file of that name does not.
  return IsDirectory(folder) ? kSuccess : kFailure;
}

PMString FileUtils::GetBaseFileName(const IDFile& file) {
  std::wstring name = file.GetName().GetWString();
  size_t dot = name.find_last_of(L'.');
  // Only the last dot counts, so "a.tar.gz" gives "a.tar". A leading dot belongs to the name, so
  // ".profile" stays whole, and GetExtension finds no extension in it.
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return Computed(name);
}

PMString FileUtils::GetExtension(const IDFile& file) {
  std::wstring name = file.GetName().GetWString();
  size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || dot == 0) return Computed(std::wstring());
  return Computed(name.substr(dot + 1));
}

// "C:\a\b.txt" gives "C:\a", and "C:\a" gives "C:\". False, with parent unchanged, for a bare
// name.
bool16 FileUtils::GetParentDirectory(const IDFile& file, IDFile& parent) {
  std::wstring path = Trimmed(file.GetWPath());
  size_t start = NameStart(path);
  if (start == 0) return kFalse;
  std::wstring folder = path.substr(0, start);
  if (!(folder.size() == 3 && folder[1] == L':')) folder = Trimmed(folder);
  // For a root the part before the name is the whole path, so it has no parent. This is what stops
  // CreateFolderIfNeeded from recursing forever.
  if (folder.empty() || folder == path) return kFalse;
  parent = IDFile(folder);
  return kTrue;
}

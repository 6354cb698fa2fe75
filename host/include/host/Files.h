#pragma once
// Files: IDFile names a file or folder by its full path; FileUtils holds the
// host's file operations over the real file system; SysFileList is the list
// of files an open-file dialog hands back.
#include <vector>

#include "host/Strings.h"
#include "host/Types.h"
#include "host/api.h"

// A file or folder, by its full Windows path (either separator works; the
// path is kept as given).
class HOST_API IDFile {
 public:
  IDFile() = default;
  explicit IDFile(const PMString& path) : fPath(path.GetWString()) {}
  explicit IDFile(const std::wstring& path) : fPath(path) {}

  // Makes this name the file at path (a full path, as the callers give it).
  void SetFileName(const PMString& path) { fPath = path.GetWString(); }
  void SetPath(const PMString& path) { fPath = path.GetWString(); }
  // The full path, not translatable.
  PMString GetPath() const;
  // The last component of the path (name and extension).
  PMString GetName() const;
  const std::wstring& GetWPath() const { return fPath; }
  const UTF16TextChar* GetPathBuffer() const { return fPath.c_str(); }
  bool16 IsEmpty() const { return fPath.empty() ? kTrue : kFalse; }

  bool operator==(const IDFile& other) const { return fPath == other.fPath; }
  bool operator!=(const IDFile& other) const { return fPath != other.fPath; }

  static void* operator new(size_t size);
  static void operator delete(void* p);

 private:
  std::wstring fPath;
};

// Files handed back by a dialog, in order.
class HOST_API SysFileList {
 public:
  void Append(const IDFile& file) { fFiles.push_back(file); }
  void Clear() { fFiles.clear(); }
  int32 Length() const { return static_cast<int32>(fFiles.size()); }
  bool16 IsEmpty() const { return fFiles.empty() ? kTrue : kFalse; }
  // The file at index, or null outside the list.
  const IDFile* GetNthSysFile(int32 index) const {
    return index >= 0 && static_cast<size_t>(index) < fFiles.size()
               ? &fFiles[static_cast<size_t>(index)]
               : nullptr;
  }

 private:
  std::vector<IDFile> fFiles;
};

class HOST_API FileUtils {
 public:
  static IDFile PMStringToSysFile(const PMString& path);
  // The file's full path, not translatable.
  static PMString SysFileToPMString(const IDFile& file);

  // The host application's folder (the folder of the running program),
  // without a trailing separator.
  static bool16 GetAppFolder(PMString* folder);
  static bool16 GetAppFolder(PMString& folder) { return GetAppFolder(&folder); }
  static bool16 GetAppFolder(IDFile* folder);

  // The user's documents folder, or its subFolder when one is given (not
  // created here). kTrue (1) when found; the host can say it was not found,
  // and then folder is left as it was.
  static bool16 GetAppDocumentFolder(IDFile* folder, const PMString& subFolder = PMString());
  static bool16 GetAppDocumentFolder(IDFile& folder, const PMString& subFolder = PMString()) {
    return GetAppDocumentFolder(&folder, subFolder);
  }

  static bool16 IsDirectory(const IDFile& file);
  static bool16 IsDirectory(const PMString& path) { return IsDirectory(PMStringToSysFile(path)); }
  static bool16 DoesFileExist(const IDFile& file);
  // Makes the folder when it does not exist; with createParents, the
  // missing folders above it too. kSuccess when the folder exists afterwards.
  static ErrorCode CreateFolderIfNeeded(const IDFile& folder, bool16 createParents = kFalse);
  static ErrorCode CreateFolderIfNeeded(const PMString& folder, bool16 createParents = kFalse) {
    return CreateFolderIfNeeded(PMStringToSysFile(folder), createParents);
  }

  // The name without its folder and without its extension
  // ("...\eqn-2019113142519_1.eps" gives "eqn-2019113142519_1").
  static PMString GetBaseFileName(const IDFile& file);
  static void GetBaseFileName(const IDFile& file, PMString& baseName) {
    baseName = GetBaseFileName(file);
  }
  // The extension without its dot; empty when the name has none.
  static PMString GetExtension(const IDFile& file);
  static void GetExtension(const IDFile& file, PMString& extension) {
    extension = GetExtension(file);
  }
  // The name with its extension, without the folder.
  static PMString GetFileName(const IDFile& file) { return file.GetName(); }
  // The folder holding file; false for a path without a folder part.
  static bool16 GetParentDirectory(const IDFile& file, IDFile& parent);
};

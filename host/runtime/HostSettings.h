#pragma once
// The host's own settings: where the user's documents are, where the
// application lives, and which locale's string table is shown. The headless
// host sets them from its command line; tests set them directly.
#include <string>

#include "host/Strings.h"
#include "host/api.h"

namespace host {

class HOST_API HostSettings {
 public:
  static HostSettings& Instance();

  // The documents folder: the real one of the user (the default), a given
  // folder, or "not found".
  void UseRealDocumentsFolder();
  void SetDocumentsFolder(const PMString& folder);
  void SetDocumentsNotFound();
  // The folder without a trailing separator; false when not found.
  bool GetDocumentsFolder(PMString& folder) const;

  // The application folder: the folder of the running executable unless
  // set (an empty folder goes back to that default). No trailing separator.
  void SetAppFolder(const PMString& folder);
  PMString GetAppFolder() const;

  // "en_US" or "ko_KR"; false for any other locale (nothing changes).
  bool SetLocale(const std::string& locale);
  const std::string& GetLocale() const { return fLocale; }
  // From the user's UI language: Korean gives "ko_KR", anything else "en_US".
  static std::string DefaultLocale();

  // Back to the defaults above.
  void Reset();

 private:
  HostSettings();
  enum class Documents { kReal, kGiven, kNotFound };
  Documents fDocuments = Documents::kReal;
  PMString fDocumentsFolder;
  PMString fAppFolder;
  std::string fLocale;
};

}  // namespace host

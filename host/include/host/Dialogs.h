#pragma once
// Dialogs: the host's open-file dialog, a boss reached through the object
// model, and the SDK's file choosers over it (SDKFileHelper holds what was
// chosen; SDKFileOpenChooser sets the dialog up, shows it and keeps the
// answer).
#include <vector>

#include "host/Files.h"
#include "host/ObjectModel.h"
#include "host/Strings.h"
#include "host/Types.h"
#include "host/api.h"

enum : uint32_t {
  kOpenFileDialogBoss = 0x0E11,
  IID_IOPENFILEDIALOG = 0x0E13,
};

// The host's modal open-file dialog. Each object shows one dialog.
class IOpenFileDialog : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IOPENFILEDIALOG };

  // Adds an entry to the dialog's list of file kinds: the text shown and
  // the extension (without its dot) it lets through. The dialog offers
  // exactly the entries added, in order.
  virtual void AddFilter(const PMString& name, const PMString& extension) = 0;
  virtual int32 GetFilterCount() const = 0;
  // Shows the dialog and returns when it is closed. kTrue when the user
  // confirmed: the chosen files are appended to files, in order. kFalse on
  // a cancel, files untouched. A null title shows "Open a File".
  virtual bool16 DoDialog(const IDFile* startFile, SysFileList& files, bool16 allowMultiple,
                          const PMString* title) = 0;

 protected:
  ~IOpenFileDialog() {}
};

// A file and whether the user chose it.
class HOST_API SDKFileHelper {
 public:
  SDKFileHelper() = default;
  explicit SDKFileHelper(const IDFile& file);
  virtual ~SDKFileHelper();

  // kTrue once the user confirmed a file in a dialog.
  bool16 IsChosen() const { return fChosen ? kTrue : kFalse; }
  IDFile GetIDFile() const { return fFile; }
  // The file's full path, not translatable.
  PMString GetPath() const { return fPath; }

  // The dialog's title; translatable strings are shown as the string
  // tables give them.
  void SetTitle(const PMString& title) { fTitle = title; }
  const PMString& GetTitle() const { return fTitle; }

 protected:
  void SetChosen(const IDFile& file);
  void ClearChosen();

  IDFile fFile;
  PMString fPath;
  PMString fTitle;
  bool fChosen = false;
};

class HOST_API SDKFileOpenChooser : public SDKFileHelper {
 public:
  // One kind of file the dialog offers. The file type code is the
  // Macintosh type the filter stands for; the Windows dialog does not use it.
  class Filter {
   public:
    Filter(uint32 fileType, const PMString& extension, const PMString& name)
        : fFileType(fileType), fExtension(extension), fName(name) {}
    uint32 GetFileType() const { return fFileType; }
    const PMString& GetExtension() const { return fExtension; }
    const PMString& GetName() const { return fName; }

   private:
    uint32 fFileType;
    PMString fExtension;
    PMString fName;
  };

  // The title is "Open a File" (a string key) and no filter is set; the
  // dialog starts at startFile when one is given.
  explicit SDKFileOpenChooser(const IDFile* startFile = nullptr);
  ~SDKFileOpenChooser() override;

  void AddFilter(uint32 fileType, const PMString& extension, const PMString& name);
  const std::vector<Filter>& GetFilters() const { return fFilters; }

  // Shows the host's open-file dialog with the filters as added. Afterwards
  // IsChosen tells whether the user confirmed a file; the first file the
  // dialog handed back is the one kept. When the host cannot create its
  // dialog, nothing is shown and no file is chosen.
  void ShowDialog();

 private:
  IDFile fStartFile;
  bool fHasStartFile = false;
  std::vector<Filter> fFilters;
};

// The SDK's file choosers over the host's open-file dialog.
#include "host/Dialogs.h"

SDKFileHelper::SDKFileHelper(const IDFile& file)
    : fFile(file), fPath(FileUtils::SysFileToPMString(file)) {}

SDKFileHelper::~SDKFileHelper() = default;

// The flag is set last, so a throw while the path is copied does not mark a half-stored choice as
// chosen.
void SDKFileHelper::SetChosen(const IDFile& file) {
  fFile = file;
  fPath = FileUtils::SysFileToPMString(file);
  fChosen = true;
}

// Resets only the flag; the file and path of an earlier choice stay in place.
void SDKFileHelper::ClearChosen() { fChosen = false; }

SDKFileOpenChooser::SDKFileOpenChooser(const IDFile* startFile) {
  fTitle = PMString("Open a File");
  if (startFile) {
    fStartFile = *startFile;
    fHasStartFile = true;
  }
}

SDKFileOpenChooser::~SDKFileOpenChooser() = default;

void SDKFileOpenChooser::AddFilter(uint32 fileType, const PMString& extension,
                                   const PMString& name) {
  try {
    fFilters.emplace_back(fileType, extension, name);
  } catch (...) {
    // A filter that cannot be kept is not offered.
  }
}

// Clearing first means that a cancel, a missing dialog or an exception all end with nothing
// chosen, whatever an earlier call had picked.
void SDKFileOpenChooser::ShowDialog() {
  ClearChosen();
  try {
    SysFileList files;
    bool16 confirmed = kFalse;
    {
      InterfacePtr<IOpenFileDialog> dialog(
          static_cast<IOpenFileDialog*>(CreateObject(kOpenFileDialogBoss, IID_IOPENFILEDIALOG)));
      if (!dialog) return;
      for (const Filter& filter : fFilters)
        dialog->AddFilter(filter.GetName(), filter.GetExtension());
      confirmed = dialog->DoDialog(fHasStartFile ? &fStartFile : nullptr, files, kFalse, &fTitle);
    }  // the dialog is released here
    // Several files may have been queued for this dialog; only the first is kept.
    if (confirmed && files.Length() > 0) SetChosen(*files.GetNthSysFile(0));
  } catch (...) {
    ClearChosen();
  }
}

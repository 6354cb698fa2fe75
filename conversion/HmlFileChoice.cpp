#include "conversion/HmlFileChoice.h"

#include "base/KelvoID.h"

int32 ChooseHmlFile(IDFile& file) {
  try {
    SDKFileOpenChooser chooser;
    return ChooseHmlFile(chooser, file);
  } catch (...) {
    return kHmlFileNotChosen;
  }
}

int32 ChooseHmlFile(SDKFileOpenChooser& chooser, IDFile& file) {
  int32 result = kHmlFileNotChosen;
  try {
    // The HML filter first and named as it always was; the others' names
    // come from the string table of the user's language.
    PMString name("Hml file(hml)");
    name.SetTranslatable(kFalse);
    chooser.AddFilter(kHmlFileTypeCode, PMString("hml"), name);
    chooser.AddFilter(kHwpxFileTypeCode, PMString("hwpx"), PMString(kHwpxFilterKey));
    chooser.AddFilter(kHwpFileTypeCode, PMString("hwp"), PMString(kHwpFilterKey));
    chooser.ShowDialog();
    if (chooser.IsChosen()) {
      file = chooser.GetIDFile();
      result = kHmlFileChosen;
    }
  } catch (...) {
    // Nothing chosen; the caller's file is as it was.
  }
  return result;
}

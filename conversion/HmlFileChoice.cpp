#include "conversion/HmlFileChoice.h"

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
    PMString name("Hml file(hml)");
    name.SetTranslatable(kFalse);
    {
      PMString extension("hml");
      chooser.AddFilter(kHmlFileTypeCode, extension, name);
    }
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

#pragma once
// The first step of every conversion: which HML file to convert. The main
// panel observer offers this as its own operation.
#include "host/Dialogs.h"
#include "host/Files.h"
#include "host/Types.h"

// What ChooseHmlFile answers.
constexpr int32 kHmlFileChosen = 0;
constexpr int32 kHmlFileNotChosen = 2;

// The one filter of the dialog: "Hml file(hml)", extension "hml", file type
// code 'HML' (0x00484D4C).
constexpr uint32 kHmlFileTypeCode = 0x00484D4C;

// Shows the host's open-file dialog with the HML filter alone. 0 when the
// user chose a file, which file then names (its extension is not checked);
// 2 on a cancel or when the host has no dialog, file left as it was.
int32 ChooseHmlFile(IDFile& file);

// The same on a chooser the caller made, so that its filters can be seen
// afterwards.
int32 ChooseHmlFile(SDKFileOpenChooser& chooser, IDFile& file);

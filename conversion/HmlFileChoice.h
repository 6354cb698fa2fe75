#pragma once
// The first step of every conversion: which document to convert, an HML
// file first of all. The main panel observer offers this as its own
// operation.
#include "host/Dialogs.h"
#include "host/Files.h"
#include "host/Types.h"

// What ChooseHmlFile answers.
constexpr int32 kHmlFileChosen = 0;
constexpr int32 kHmlFileNotChosen = 2;

// The dialog's filters, in order: "Hml file(hml)", extension "hml", file
// type code 'HML' (0x00484D4C); then the string keys kHwpxFilterKey
// ("HWPX (*.hwpx)", 'HWPX') and kHwpFilterKey ("HWP (*.hwp)", 'HWP').
constexpr uint32 kHmlFileTypeCode = 0x00484D4C;
constexpr uint32 kHwpxFileTypeCode = 0x48575058;
constexpr uint32 kHwpFileTypeCode = 0x00485750;

// Shows the host's open-file dialog with those filters. 0 when the user
// chose a file, which file then names (its extension is not checked: the
// upload sends its bytes as they are); 2 on a cancel or when the host has
// no dialog, file left as it was.
int32 ChooseHmlFile(IDFile& file);

// The same on a chooser the caller made, so that its filters can be seen
// afterwards.
int32 ChooseHmlFile(SDKFileOpenChooser& chooser, IDFile& file);

// The choice of the HML file through the host's open-file dialog, answered
// from the headless host's queue with real files in a temporary folder.
#include <gtest/gtest.h>

#include <iterator>

#include "conversion/HmlFileChoice.h"
#include "runtime/Dialogs.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"
#include "testsupport/DialogTest.h"
#include "testsupport/Files.h"

using host::EventRecord;
using host::HostEvent;
using host::OpenFileDialogAnswers;

namespace {

class HmlFileChoice : public testsupport::DialogTest {
 protected:
  // A real file in the temporary folder.
  std::wstring MakeFile(const std::wstring& name) {
    // The file is left empty, as the choice deals with its path and never with its content.
    const std::wstring path = fFolder / name;
    testsupport::WriteFile(path, "");
    return path;
  }
  testsupport::TempFolder fFolder;
};

TEST_F(HmlFileChoice, ChosenFileGivesZeroAndNamesThatFile) {
  const std::wstring path = MakeFile(L"\uC218\uD559 \uC2DC\uD5D8.hml");  // 수학 시험.hml
  // The answer has to be in the queue before the call, which shows the dialog and takes it at
  // once.
  OpenFileDialogAnswers::QueueFile(PMString(path));
  IDFile file;
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(path, file.GetWPath());

  const std::vector<HostEvent> shown = Shown();
  // An ASSERT, since shown[0] is read right after it.
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("open-file", shown[0].GetString("kind"));
  EXPECT_EQ("Open a File", shown[0].GetString("title"));
  EXPECT_EQ(PMString(path).GetUtf8String(), shown[0].GetString("answer"));
  const auto& filters = shown[0].Find("filters")->AsArray();
  ASSERT_EQ(3u, filters.size()) << "HML first, then HWPX and HWP, no catch-all";
  EXPECT_EQ("Hml file(hml)", filters[0].Find("name")->AsString());
  EXPECT_EQ("hml", filters[0].Find("extension")->AsString());
  EXPECT_EQ("hwpx", filters[1].Find("extension")->AsString());
  EXPECT_EQ("hwp", filters[2].Find("extension")->AsString());
}

// A cancel, an empty queue and a host without a dialog all give the same result, 2; they differ
// just in whether a dialog was shown.
TEST_F(HmlFileChoice, NothingChosenGivesTwoAndLeavesTheCallersFile) {
  struct Case {
    const char* name;
    void (*arrange)();
    size_t dialogs;
  } cases[] = {
      {"cancel", [] { OpenFileDialogAnswers::QueueCancel(); }, 1},
      {"empty queue", [] {}, 1},
      {"no dialog", [] { OpenFileDialogAnswers::SetAvailable(false); }, 0},
  };
  const std::wstring earlier = MakeFile(L"earlier.hml");
  for (const Case& c : cases) {
    EventRecord::Instance().Clear();
    // Tried with an empty file and with one that names a real path, so that a file wrongly cleared
    // is noticed as well as one wrongly set.
    for (const IDFile& before : {IDFile(), IDFile(earlier)}) {
      // Arranged anew for each run, because one dialog uses up one queued answer.
      c.arrange();
      IDFile file = before;
      EXPECT_EQ(2, ChooseHmlFile(file)) << c.name;
      EXPECT_EQ(before.GetWPath(), file.GetWPath()) << c.name;
    }
    // Two runs for each case: two dialogs where one can be shown, none where it is not available.
    EXPECT_EQ(2 * c.dialogs, Shown().size()) << c.name;
    OpenFileDialogAnswers::SetAvailable(true);
  }
}

// Uses the overload that takes a chooser, as the other one's chooser is gone when it returns. With
// no answer queued the result is 2, yet the filters were added before the dialog and can be read.
TEST_F(HmlFileChoice, TheFiltersInOrderWithTheirTypeCodes) {
  SDKFileOpenChooser chooser;
  IDFile file;
  EXPECT_EQ(2, ChooseHmlFile(chooser, file));
  const struct {
    uint32 type;
    const wchar_t* extension;
    const wchar_t* name;
    // False for the HML name, which is fixed text; true for the other two, which are string keys
    // and appear here as the bare key.
    bool translatable;
  } expected[] = {
      {0x00484D4Cu, L"hml", L"Hml file(hml)", false},
      {0x48575058u, L"hwpx", L"0x197a00kHwpxFilterKey", true},
      {0x00485750u, L"hwp", L"0x197a00kHwpFilterKey", true},
  };
  ASSERT_EQ(std::size(expected), chooser.GetFilters().size());
  for (size_t i = 0; i < std::size(expected); ++i) {
    const SDKFileOpenChooser::Filter& filter = chooser.GetFilters()[i];
    EXPECT_EQ(expected[i].type, filter.GetFileType()) << i;
    EXPECT_EQ(expected[i].extension, filter.GetExtension().GetWString());
    EXPECT_EQ(expected[i].name, filter.GetName().GetWString());
    EXPECT_EQ(expected[i].translatable, filter.GetName().IsTranslatable() != 0);
  }
  EXPECT_EQ(L"Open a File", chooser.GetTitle().GetWString());
}

TEST_F(HmlFileChoice, ExtensionIsNotCheckedAndOnlyTheFirstOfSeveralCounts) {
  const std::wstring typed = MakeFile(L"notes.txt");
  const std::wstring first = MakeFile(L"first.hml");
  const std::wstring second = MakeFile(L"second.hml");
  OpenFileDialogAnswers::QueueFile(PMString(typed));
  // One answer that holds two files. The second call takes it and uses the first file alone, so
  // two calls use up the whole queue.
  OpenFileDialogAnswers::QueueFiles({PMString(first), PMString(second)});

  IDFile file;
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(typed, file.GetWPath());
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(first, file.GetWPath());
}

}  // namespace

// The choice of the HML file through the host's open-file dialog, answered
// from the headless host's queue with real files in a temporary folder.
#include <gtest/gtest.h>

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
    // The file is really created, though empty; only its path matters to the choice, not its
    // content.
    const std::wstring path = fFolder / name;
    testsupport::WriteFile(path, "");
    return path;
  }
  testsupport::TempFolder fFolder;
};

// A result of 0 means a file was chosen. The Hangul path must come back unchanged, and the
// recorded dialog event shows what the user would have seen.
TEST_F(HmlFileChoice, ChosenFileGivesZeroAndNamesThatFile) {
  const std::wstring path = MakeFile(L"\uC218\uD559 \uC2DC\uD5D8.hml");  // 수학 시험.hml
  OpenFileDialogAnswers::QueueFile(PMString(path));
  IDFile file;
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(path, file.GetWPath());

  const std::vector<HostEvent> shown = Shown();
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ("open-file", shown[0].GetString("kind"));
  EXPECT_EQ("Open a File", shown[0].GetString("title"));
  EXPECT_EQ(PMString(path).GetUtf8String(), shown[0].GetString("answer"));
  const auto& filters = shown[0].Find("filters")->AsArray();
  ASSERT_EQ(1u, filters.size()) << "the HML filter alone, no catch-all";
  EXPECT_EQ("Hml file(hml)", filters[0].Find("name")->AsString());
  EXPECT_EQ("hml", filters[0].Find("extension")->AsString());
}

// A result of 2 covers a cancel, a dialog with no answer waiting and a dialog that cannot be
// shown. In each case the caller's file must keep its earlier value.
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
    // Each case runs with an unset file and with one already naming a path, so both clearing and
    // overwriting the caller's value would be noticed.
    for (const IDFile& before : {IDFile(), IDFile(earlier)}) {
      // Arranged again for both runs, because a queued answer serves one dialog only.
      c.arrange();
      IDFile file = before;
      EXPECT_EQ(2, ChooseHmlFile(file)) << c.name;
      EXPECT_EQ(before.GetWPath(), file.GetWPath()) << c.name;
    }
    // Two runs per case: a cancel shows 2 dialogs, an unavailable dialog 0.
    EXPECT_EQ(2 * c.dialogs, Shown().size()) << c.name;
    // Availability is host-wide state, so it is switched back on before the next case.
    OpenFileDialogAnswers::SetAvailable(true);
  }
}

// This overload takes the chooser from the caller, so its filter and title can be read after the
// call. Nothing is queued, hence the result 2, yet the filter must already be set up.
TEST_F(HmlFileChoice, TheSingleFilterAndItsTypeCode) {
  SDKFileOpenChooser chooser;
  IDFile file;
  EXPECT_EQ(2, ChooseHmlFile(chooser, file));
  ASSERT_EQ(1u, chooser.GetFilters().size());
  const SDKFileOpenChooser::Filter& filter = chooser.GetFilters()[0];
  EXPECT_EQ(0x00484D4Cu, filter.GetFileType());
  EXPECT_EQ(L"hml", filter.GetExtension().GetWString());
  EXPECT_EQ(L"Hml file(hml)", filter.GetName().GetWString());
  EXPECT_FALSE(filter.GetName().IsTranslatable());
  EXPECT_EQ(L"Open a File", chooser.GetTitle().GetWString());
}

TEST_F(HmlFileChoice, ExtensionIsNotCheckedAndOnlyTheFirstOfSeveralCounts) {
  const std::wstring typed = MakeFile(L"notes.txt");
  const std::wstring first = MakeFile(L"first.hml");
  const std::wstring second = MakeFile(L"second.hml");
  OpenFileDialogAnswers::QueueFile(PMString(typed));
  // This is one answer holding two files, not two answers. The second ChooseHmlFile call consumes
  // it whole and keeps first.hml.
  OpenFileDialogAnswers::QueueFiles({PMString(first), PMString(second)});

  IDFile file;
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(typed, file.GetWPath());
  EXPECT_EQ(0, ChooseHmlFile(file));
  EXPECT_EQ(first, file.GetWPath());
}

}  // namespace

// The open-file dialog boss, its answer queue and the SDK chooser over it.
#include <gtest/gtest.h>

#include "host/Dialogs.h"
#include "runtime/Dialogs.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"
#include "testsupport/DialogTest.h"

using host::EventRecord;
using host::EventValue;
using host::HostEvent;
using host::OpenFileDialogAnswers;

namespace {

using Dialogs = testsupport::DialogTest;

PMString P(const wchar_t* text) { return PMString(text); }

TEST_F(Dialogs, ChooserShowsTitleAndExactlyItsFiltersAndKeepsTheAnswer) {
  // The answer has to be queued before ShowDialog, which takes it in place of a user's choice.
  OpenFileDialogAnswers::QueueFile(P(L"C:\\docs\\\uD55C\uAE00.hml"));
  SDKFileOpenChooser chooser;
  EXPECT_EQ(L"Open a File", chooser.GetTitle().GetWString());
  EXPECT_TRUE(chooser.GetFilters().empty());
  // The chooser takes the extension before the name, while IOpenFileDialog::AddFilter takes the
  // name first. The event lists name and extension but not the first argument.
  chooser.AddFilter(0x00484D4C, P(L"hml"), P(L"Hml file(hml)"));
  chooser.AddFilter(0x54455854, P(L"txt"), P(L"Text"));
  chooser.ShowDialog();

  ASSERT_TRUE(chooser.IsChosen());
  EXPECT_EQ(L"C:\\docs\\\uD55C\uAE00.hml", chooser.GetIDFile().GetWPath());
  EXPECT_EQ(L"C:\\docs\\\uD55C\uAE00.hml", chooser.GetPath().GetWString());
  // A path is plain data, so it must not be looked up as a string key.
  EXPECT_FALSE(chooser.GetPath().IsTranslatable());

  const std::vector<HostEvent> shown = Shown();
  ASSERT_EQ(1u, shown.size());
  // Event text is UTF-8 inside JSON: U+D55C U+AE00 becomes ED 95 9C EA B8 80, and each backslash
  // of the path is doubled.
  EXPECT_EQ(
      "{\"event\":\"dialog\",\"kind\":\"open-file\",\"title\":\"Open a File\",\"filters\":["
      "{\"name\":\"Hml "
      "file(hml)\",\"extension\":\"hml\"},{\"name\":\"Text\",\"extension\":\"txt\"}],"
      "\"answer\":\"C:\\\\docs\\\\\xED\x95\x9C\xEA\xB8\x80.hml\"}",
      shown[0].ToJson());
  EXPECT_EQ(0u, OpenFileDialogAnswers::Pending());
}

TEST_F(Dialogs, CancelAndEmptyQueueChooseNothing) {
  OpenFileDialogAnswers::QueueCancel();
  for (int i = 0; i < 2; ++i) {  // the queued cancel, then the empty queue
    SDKFileOpenChooser chooser;
    chooser.ShowDialog();
    EXPECT_FALSE(chooser.IsChosen()) << i;
  }
  const std::vector<HostEvent> shown = Shown();
  // A dialog without a queued answer still counts as shown and is recorded just like a cancelled
  // one, with a null answer.
  ASSERT_EQ(2u, shown.size());
  for (const HostEvent& e : shown) {
    ASSERT_NE(nullptr, e.Find("answer"));
    EXPECT_TRUE(e.Find("answer")->IsNull());
    EXPECT_EQ(0u, e.Find("filters")->AsArray().size());
  }
}

TEST_F(Dialogs, AnswersAreTakenInOrderAndOnlyTheFirstFileIsKept) {
  OpenFileDialogAnswers::QueueFiles({P(L"C:\\a\\first.hml"), P(L"C:\\a\\second.hml")});
  OpenFileDialogAnswers::QueueCancel();
  OpenFileDialogAnswers::QueueFile(P(L"C:\\a\\third.hml"));
  // Counts answers, not paths: the two files queued together are one answer, so the total is 3 and
  // not 4.
  EXPECT_EQ(3u, OpenFileDialogAnswers::Pending());

  // The null entry stands for the cancel, which has to use up its own turn between the two files.
  const wchar_t* expected[] = {L"C:\\a\\first.hml", nullptr, L"C:\\a\\third.hml"};
  for (const wchar_t* path : expected) {
    SDKFileOpenChooser chooser;
    chooser.ShowDialog();
    EXPECT_EQ(path != nullptr, chooser.IsChosen() != kFalse);
    if (path) {
      EXPECT_EQ(path, chooser.GetIDFile().GetWPath());
    }
  }
  const std::vector<HostEvent> shown = Shown();
  ASSERT_EQ(3u, shown.size());
  EXPECT_EQ("C:\\a\\first.hml", shown[0].GetString("answer"));
  ASSERT_NE(nullptr, shown[0].Find("files"));
  EXPECT_EQ(2u, shown[0].Find("files")->AsArray().size());
  // The "files" list appears for the answer with two paths; an answer with one path has just
  // "answer".
  EXPECT_EQ(nullptr, shown[2].Find("files"));
}

TEST_F(Dialogs, RelativeAnswerBecomesAFullPath) {
  OpenFileDialogAnswers::QueueFile(P(L"doc.hml"));
  SDKFileOpenChooser chooser;
  chooser.ShowDialog();
  ASSERT_TRUE(chooser.IsChosen());
  const std::wstring path = chooser.GetIDFile().GetWPath();
  // The folder put in front is not fixed by the test, so it compares just the ":\" after the drive
  // letter and the last eight characters, "\doc.hml".
  EXPECT_EQ(L":\\", path.substr(1, 2));
  EXPECT_EQ(L"\\doc.hml", path.substr(path.size() - 8));
}

TEST_F(Dialogs, UnavailableDialogShowsNothingAndKeepsTheQueue) {
  OpenFileDialogAnswers::SetAvailable(false);
  // While unavailable, the boss cannot be created at all, and the chooser has to treat that null
  // as nothing chosen.
  EXPECT_EQ(nullptr, CreateObject(kOpenFileDialogBoss, IID_IOPENFILEDIALOG));
  OpenFileDialogAnswers::QueueFile(P(L"C:\\a\\x.hml"));
  SDKFileOpenChooser chooser;
  chooser.ShowDialog();
  EXPECT_FALSE(chooser.IsChosen());
  EXPECT_TRUE(Shown().empty());
  // No dialog ran, so nothing took the answer from the queue.
  EXPECT_EQ(1u, OpenFileDialogAnswers::Pending());
}

TEST_F(Dialogs, DialogBossThroughTheObjectModel) {
  // Uses the interface directly, without the chooser, to cover what the chooser hides: the filter
  // count, the file list and a title passed by the caller.
  InterfacePtr<IOpenFileDialog> dialog(
      static_cast<IOpenFileDialog*>(CreateObject(kOpenFileDialogBoss, IID_IOPENFILEDIALOG)));
  ASSERT_NE(nullptr, dialog.get());
  EXPECT_STREQ("kOpenFileDialogBoss", host::ClassName(kOpenFileDialogBoss));
  dialog->AddFilter(P(L"Hml file(hml)"), P(L"hml"));
  EXPECT_EQ(1, dialog->GetFilterCount());
  OpenFileDialogAnswers::QueueFile(P(L"C:\\x.hml"));
  SysFileList files;
  PMString title(L"\uD30C\uC77C \uC5F4\uAE30");  // 파일 열기
  title.SetTranslatable(kFalse);
  // Returns true when a file was chosen and adds the choice to the list, which starts out empty.
  ASSERT_TRUE(dialog->DoDialog(nullptr, files, kFalse, &title));
  ASSERT_EQ(1, files.Length());
  EXPECT_EQ(L"C:\\x.hml", files.GetNthSysFile(0)->GetWPath());
  // The title passed in is recorded as UTF-8, three bytes for each Hangul syllable.
  EXPECT_EQ("\xED\x8C\x8C\xEC\x9D\xBC \xEC\x97\xB4\xEA\xB8\xB0", Shown()[0].GetString("title"));
}

}  // namespace

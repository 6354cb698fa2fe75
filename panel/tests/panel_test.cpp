// The main panel observer and the script launchers against the host's own
// panel, built from the plug-in's panel resource, and its real script runner
// over real files. The end-to-end tests drive the same through
// headless-host.exe; these reach what a batch cannot: the launchers before
// iGlobal is filled, change classes no user click makes, the observer's
// return codes and its attachments.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Widgets.h"
#include "panel/MainPanelSelectionObserver.h"
#include "panel/ScriptLauncher.h"
#include "base/KelvoID.h"
#include "base/iGlobal.h"
#include "runtime/Dialogs.h"
#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/Panels.h"
#include "runtime/PluginResources.h"
#include "testsupport/Files.h"
#include "testsupport/PluginBosses.h"

namespace {

// Widget IDs carry this number above their low byte: 0x197A07 shifted right by 8 bits is 0x197A.
constexpr PluginID kPlugin = 0x197A;
constexpr WidgetID kUnknownButton =
    0x197A07;  // a widget of the plug-in's range that the observer does not serve

// The text is spelled as UTF-8 bytes because the alert is read back from the event record as
// UTF-8, and so the comparison does not depend on the encoding of this source file.
const char kScriptNotFound[] =
    "\xEC\x8B\xA4\xED\x8C\xA8\xED\x95\x98\xEC\x98\x80\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4. "
    "\xEA\xB2\xBD\xEB\xA1\x9C\xEB\xA5\xBC \xEC\xB0\xBE\xEC\x9D\x84 \xEC\x88\x98 "
    "\xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.";
// The leading backslash matters: the launcher appends a script path to the application folder
// without putting a separator between them.
const wchar_t kResources[] = L"\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)";

using testsupport::IsFolder;
using testsupport::MakeFolders;
using testsupport::TempFolder;

// The conversion goes through the host's own string class, so expected paths are encoded by the
// same code as a PMString's UTF-8 text.
std::string Utf8(const std::wstring& text) { return PMString(text).GetUtf8String(); }

// The script runner's answers, in order: "can-run <name> yes|no" and "run <name>".
std::vector<std::string> ScriptCalls() {
  // Refused files are listed too, so an empty result means that the runner was not even asked.
  std::vector<std::string> calls;
  for (const host::HostEvent& e : host::EventRecord::Instance().OfKind("script")) {
    std::string path = e.GetString("path");
    // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
    // then taken as the name.
    std::string name = path.substr(path.find_last_of('\\') + 1);
    std::string call = e.GetString("call");
    // "accepted" is read for "can-run" alone; any other call is listed by its name and file.
    calls.push_back(call == "can-run"
                        ? call + " " + name + (e.GetBoolean("accepted") ? " yes" : " no")
                        : call + " " + name);
  }
  return calls;
}

// The texts come in the order the alerts were raised, so tests can check their number as well as
// their wording.
std::vector<std::string> AlertTexts() {
  std::vector<std::string> texts;
  for (const host::HostEvent& e : host::EventRecord::Instance().OfKind("alert"))
    texts.push_back(e.GetString("text"));
  return texts;
}

// Runs before any observer is made in this program, so iGlobal is still
// empty: the launcher's path is the application folder alone, which the
// runner refuses.
TEST(ScriptLauncherBeforeSettings, AnEmptyScriptPathIsTheAppFolderAndGetsTheAlert) {
  // Creating an observer fills gGlobal, which is shared by the whole program. If the tests run in
  // another order the paths may already be set, and the test is then skipped, not failed.
  if (!gGlobal.GetScriptPath1().IsEmpty()) GTEST_SKIP() << "iGlobal was filled by an earlier test";
  ASSERT_EQ(host::StartSession(), kSuccess);
  TempFolder app{L"panel"};
  host::HostSettings::Instance().SetAppFolder(PMString(app.Path()));
  // The record is shared by the whole program. It is cleared just before the call so that the
  // count below covers this launcher alone.
  host::EventRecord::Instance().Clear();

  RunScript1();

  std::vector<host::HostEvent> scripts = host::EventRecord::Instance().OfKind("script");
  // A single event means that the runner was asked and the file was not run. The flush that the
  // first launcher requests even after a refusal adds no script event.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].GetString("path"), Utf8(app.Path()));
  EXPECT_FALSE(scripts[0].GetBoolean("accepted"));
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{kScriptNotFound});

  // The settings object outlives the test, so its changed application folder has to be put back
  // for the tests that follow.
  host::HostSettings::Instance().Reset();
  host::EventRecord::Instance().Clear();
  // This has to be asked while the session is still open. The launcher's pointers to the manager,
  // engine and runner have gone out of scope by now, so their references must have been given
  // back.
  EXPECT_EQ(host::DescribeHeldReferences(), "");
  host::EndSession();
}

class PanelTest : public ::testing::Test {
 protected:
  // The folders are set before any panel exists because the observer looks up the documents folder
  // once, in its constructor. The resource folder is made without scripts; a test adds the ones it
  // needs. The record is cleared last, to drop whatever the setup itself left in it.
  void SetUp() override {
    ASSERT_EQ(host::StartSession(), kSuccess);
    ASSERT_TRUE(testsupport::RegisterPluginBosses(
        kPlugin, {ImplementationFactory<MainPanelSelectionObserver>::Entry(
                     kMainPanelSelectionObserverImpl)}));
    host::HostSettings::Instance().SetAppFolder(PMString(app.Path()));
    host::HostSettings::Instance().SetDocumentsFolder(PMString(documents.Path()));
    MakeFolders(app.Path() + kResources);
    host::EventRecord::Instance().Clear();
  }

  // The panel goes first, because the session check that follows looks for what is still held. The
  // null test covers a test that ended before its panel was made; GoogleTest calls TearDown even
  // when SetUp failed.
  void TearDown() override {
    if (panel) host::DestroyPanel(panel);
    testsupport::ExpectSessionEndsClean({kPlugin});
    host::HostSettings::Instance().Reset();
    host::EventRecord::Instance().Clear();
  }

  // The plug-in's panel, with extra lines for widgets of the test's own.
  void MakePanel(const std::string& extra = "") {
    // The extra lines are joined to the resource text before parsing, so they have to be in its
    // format and belong to the same panel. The check for one declaration catches lines that would
    // start a second panel.
    std::vector<host::PanelDecl> decls;
    std::string error;
    ASSERT_TRUE(
        host::ParsePanelResource(testsupport::ResourceText("panel.txt") + extra, decls, error))
        << error;
    ASSERT_EQ(decls.size(), 1u);
    panel = host::CreatePanel(decls[0], error);
    ASSERT_TRUE(panel) << error;
    // The cast goes through IObserver, the interface asked for, and from there down to the class
    // whose own methods the tests call.
    observer = static_cast<MainPanelSelectionObserver*>(
        static_cast<IObserver*>(host::PeekInterface(panel, IID_IOBSERVER)));
    ASSERT_TRUE(observer);
  }

  // The name is relative to the resource folder, which SetUp has already made. The content is a
  // mere comment, since the tests look at which file was run and not at what it did.
  void AddScript(const wchar_t* name) {
    testsupport::WriteFile(app.Path() + kResources + L"\\" + name, "// script\r\n");
  }

  // The result is null when the panel has no such widget, so a test that depends on the widget
  // checks the pointer first.
  ISubject* SubjectOf(WidgetID id) {
    IControlView* view = host::FindPanelWidget(panel, id);
    return view ? static_cast<ISubject*>(host::PeekInterface(view, IID_ISUBJECT)) : nullptr;
  }

  // The application and the documents have separate folders, so work folders made in the wrong
  // place would be noticed.
  TempFolder app{L"panel"};
  TempFolder documents{L"panel"};
  IPMUnknown* panel = nullptr;
  // This points at the panel's own observer. It is not released separately: TearDown destroys the
  // panel alone.
  MainPanelSelectionObserver* observer = nullptr;
};

// The panel is made but not shown, which proves that the settings and folders come from the
// constructor and not from AutoAttach.
TEST_F(PanelTest, ConstructionFillsTheSettingsAndMakesTheWorkFolders) {
  MakePanel();
  const std::wstring base = documents / L"Kelvo Transform";
  // The stored paths end in a backslash, so a file name can be appended directly.
  EXPECT_EQ(observer->GetBeforeFolder(), PMString(base + L"\\Before\\"));
  EXPECT_EQ(observer->GetAfterFolder(), PMString(base + L"\\After\\"));
  EXPECT_TRUE(IsFolder(base + L"\\Before"));
  EXPECT_TRUE(IsFolder(base + L"\\After"));
  EXPECT_EQ(gGlobal.GetScriptPath3(), PMString(std::wstring(kResources) + L"\\Info.idrc3.jsx"));
}

// Before exists and After does not. Each folder is checked by itself, so finding the first one
// must not stop the second from being made.
TEST_F(PanelTest, FoldersThatExistAreLeftAsTheyAre) {
  const std::wstring before = documents / L"Kelvo Transform\\Before";
  MakeFolders(before);
  testsupport::WriteFile(before + L"\\eqn-old.tex", "$x$\r\n");
  MakePanel();
  EXPECT_EQ(testsupport::ReadFile(before + L"\\eqn-old.tex"), "$x$\r\n");
  EXPECT_TRUE(IsFolder(documents / L"Kelvo Transform\\After"));
}

TEST_F(PanelTest, WithoutADocumentsFolderBothPathsStayEmptyAndNothingIsMade) {
  // This has to come before MakePanel: the constructor asks for the folder once and returns early
  // when there is none, which leaves both paths as they were default-constructed.
  host::HostSettings::Instance().SetDocumentsNotFound();
  MakePanel();
  EXPECT_TRUE(observer->GetBeforeFolder().IsEmpty());
  EXPECT_TRUE(observer->GetAfterFolder().IsEmpty());
  EXPECT_FALSE(IsFolder(documents / L"Kelvo Transform"));
}

TEST_F(PanelTest, ShowingAttachesToThePanelAndItsFiveControlsAndHidingDetaches) {
  MakePanel();
  // The list is written out again here because the observer's own table is private to its source
  // file. A control or protocol changed there has to be changed here too. The check box is the one
  // attached for the tri-state protocol.
  struct {
    WidgetID id;
    PMIID protocol;
  } controls[] = {{kKelvoScript1ButtonWidgetID, IID_IBOOLEANCONTROLDATA},
                  {kKelvoScript2ButtonWidgetID, IID_IBOOLEANCONTROLDATA},
                  {kKelvoScriptCheckBoxWidgetID, IID_ITRISTATECONTROLDATA},
                  {kKelvoConvertButtonWidgetID, IID_IBOOLEANCONTROLDATA},
                  {kKelvoScript5ButtonWidgetID, IID_IBOOLEANCONTROLDATA}};
  ISubject* panelSubject = static_cast<ISubject*>(host::PeekInterface(panel, IID_ISUBJECT));
  ASSERT_TRUE(panelSubject);
  for (int shown = 0; shown < 2; ++shown) {  // twice: attach and detach pair up and repeat
    host::ShowPanel(panel);
    EXPECT_TRUE(panelSubject->IsAttached(observer, IID_IPANELCONTROLDATA, IID_IOBSERVER));
    for (const auto& c : controls) {
      ISubject* s = SubjectOf(c.id);
      ASSERT_TRUE(s) << std::hex << c.id;
      EXPECT_TRUE(s->IsAttached(observer, c.protocol, IID_IOBSERVER)) << std::hex << c.id;
      // A count of 1 also guards the second round: an attachment left over from the first would
      // make it 2.
      EXPECT_EQ(s->CountObservers(), 1) << std::hex << c.id;
    }
    host::HidePanel(panel);
    EXPECT_FALSE(panelSubject->IsAttached(observer, IID_IPANELCONTROLDATA, IID_IOBSERVER));
    for (const auto& c : controls)
      EXPECT_EQ(SubjectOf(c.id)->CountObservers(), 0) << std::hex << c.id;
  }
}

TEST_F(PanelTest, ShowingUnchecksTheBoxSilently) {
  // Both scripts are in place, so a stray change in either direction would show up as a complete
  // run.
  AddScript(L"Info.idrc3.jsx");
  AddScript(L"Info.idrc3-1.jsxbin");
  MakePanel();
  host::ShowPanel(panel);
  std::string error;
  bool changed = false;
  // The click really turns the box on and runs the third script. That run is wiped from the record
  // below, before the panel is shown again.
  ASSERT_TRUE(host::ClickCheckBox(panel, kKelvoScriptCheckBoxWidgetID, true, error, &changed))
      << error;
  host::HidePanel(panel);  // the box stays on while hidden ...
  host::EventRecord::Instance().Clear();
  host::ShowPanel(panel);  // ... and showing turns it off without a script
  InterfacePtr<ITriStateControlData> box(host::FindPanelWidget(panel, kKelvoScriptCheckBoxWidgetID),
                                         IID_ITRISTATECONTROLDATA);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->GetState(), ITriStateControlData::kUnselected);
  // AutoAttach sets the silent flag, so SetCheckBoxState changes the box without notifying. With a
  // notification, Update would see "off" and start the fourth script.
  EXPECT_TRUE(ScriptCalls().empty());
}

// Two of the three ways to get 1 are covered: a widget that is not on the panel, and one that has
// no tri-state data. A failed call sends no notification, so no script starts.
TEST_F(PanelTest, SetCheckBoxStateAnswersOneForAMissingWidgetOrControlData) {
  MakePanel();
  host::ShowPanel(panel);
  EXPECT_EQ(observer->SetCheckBoxState(0x197A7F, ITriStateControlData::kSelected),
            1);  // no such widget
  EXPECT_EQ(
      observer->SetCheckBoxState(kKelvoScript1ButtonWidgetID, ITriStateControlData::kSelected),
      1);  // a button
  EXPECT_TRUE(ScriptCalls().empty());
}

// Showing the panel has used up the silent flag, so this call notifies. The change then goes
// through Update and Dispatch to the third script, as a click would.
TEST_F(PanelTest, SetCheckBoxStateNotifiesOutsideTheReset) {
  AddScript(L"Info.idrc3.jsx");
  MakePanel();
  host::ShowPanel(panel);
  EXPECT_EQ(
      observer->SetCheckBoxState(kKelvoScriptCheckBoxWidgetID, ITriStateControlData::kSelected), 0);
  EXPECT_EQ(ScriptCalls(),
            (std::vector<std::string>{"can-run Info.idrc3.jsx yes", "run Info.idrc3.jsx"}));
}

TEST_F(PanelTest, OnlyTheWidgetAndTheChangeClassDecide) {
  AddScript(L"Info.idrc.jsxbin");
  AddScript(L"Info.idrc3-1.jsxbin");
  // The extra line gives the panel a button with the ID of kUnknownButton. Without it SubjectOf
  // would return null and that case would merely repeat the null subject below.
  MakePanel("button 0x197A07 0x197a00kScript1ButtonKey\n");
  host::ShowPanel(panel);
  ISubject* button1 = SubjectOf(kKelvoScript1ButtonWidgetID);
  ISubject* box = SubjectOf(kKelvoScriptCheckBoxWidgetID);
  ISubject* panelSubject = static_cast<ISubject*>(host::PeekInterface(panel, IID_ISUBJECT));
  ASSERT_TRUE(button1 && box && panelSubject);

  // A button with any change class but "pressed" does nothing, and so
  // do a widget the observer does not serve and the panel itself.
  observer->Update(kFalseStateMessage, button1, IID_IBOOLEANCONTROLDATA, nullptr);
  observer->Update(kUnknownStateMessage, button1, IID_IBOOLEANCONTROLDATA, nullptr);
  observer->Update(kTrueStateMessage, SubjectOf(kUnknownButton), IID_IBOOLEANCONTROLDATA, nullptr);
  observer->Update(kTrueStateMessage, panelSubject, IID_IPANELCONTROLDATA, nullptr);
  // Without a subject there is no view to take a widget ID from, so Update returns before it
  // dispatches.
  observer->Update(kTrueStateMessage, nullptr, IID_IBOOLEANCONTROLDATA, nullptr);
  // This is checked before the calls that do start scripts, so the list further down holds those
  // two runs and nothing else.
  EXPECT_TRUE(ScriptCalls().empty());

  // The protocol is not looked at; for the box every class but "on" is "off".
  observer->Update(kTrueStateMessage, button1, IID_ITRISTATECONTROLDATA, nullptr);
  observer->Update(kUnknownStateMessage, box, IID_ITRISTATECONTROLDATA, nullptr);
  EXPECT_EQ(ScriptCalls(), (std::vector<std::string>{
                               "can-run Info.idrc.jsxbin yes", "run Info.idrc.jsxbin",
                               "can-run Info.idrc3-1.jsxbin yes", "run Info.idrc3-1.jsxbin"}));
}

// The launcher builds the path and asks the runner anew at each press, so a refusal is not
// remembered.
TEST_F(PanelTest, AScriptAddedWhileTheHostRunsIsPickedUpAtTheNextClick) {
  MakePanel();
  host::ShowPanel(panel);
  std::string error;
  // The first press finds no file: the runner refuses it and the user gets the alert.
  ASSERT_TRUE(host::PressButton(panel, kKelvoScript5ButtonWidgetID, error)) << error;
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{kScriptNotFound});
  AddScript(L"Info.idrc4.jsxbin");
  ASSERT_TRUE(host::PressButton(panel, kKelvoScript5ButtonWidgetID, error)) << error;
  EXPECT_EQ(ScriptCalls(),
            (std::vector<std::string>{"can-run Info.idrc4.jsxbin no",
                                      "can-run Info.idrc4.jsxbin yes", "run Info.idrc4.jsxbin"}));
  // The record was not cleared between the presses, so a count of 1 means that the second press
  // raised no further alert.
  EXPECT_EQ(AlertTexts().size(), 1u);
}

TEST_F(PanelTest, AFolderInPlaceOfTheScriptIsRefused) {
  // The launcher hands the runner whatever is at the path; the runner decides.
  MakeFolders(app.Path() + kResources + L"\\Info.idrc2.jsxbin");  // a folder of that name
  MakePanel();
  host::ShowPanel(panel);
  std::string error;
  ASSERT_TRUE(host::PressButton(panel, kKelvoScript2ButtonWidgetID, error)) << error;
  // The list stops at the refusal: no "run" follows, and the user sees the same alert as for a
  // missing file.
  EXPECT_EQ(ScriptCalls(), std::vector<std::string>{"can-run Info.idrc2.jsxbin no"});
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{kScriptNotFound});
}

}  // namespace

namespace {

TEST_F(PanelTest, TheConvertButtonStartsTheConversionWithTheHmlDialog) {
  MakePanel();
  host::ShowPanel(panel);
  // The answer is queued before the press because the dialog opens while PressButton is still
  // running.
  host::OpenFileDialogAnswers::QueueCancel();
  std::string error;
  // The press reaches Dispatch as an "on" change of the convert button, which starts the
  // conversion; its first visible step is the file dialog.
  ASSERT_TRUE(host::PressButton(panel, kKelvoConvertButtonWidgetID, error)) << error;
  std::vector<host::HostEvent> dialogs = host::EventRecord::Instance().OfKind("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  // The filter text identifies the dialog as the one for HML files.
  EXPECT_NE(dialogs[0].ToJson().find("Hml file(hml)"), std::string::npos) << dialogs[0].ToJson();
  EXPECT_TRUE(AlertTexts().empty());  // a cancel ends it quietly
  EXPECT_TRUE(ScriptCalls().empty());
  // Queued answers are kept outside the fixture, so any left over are removed here and cannot
  // reach a later test.
  host::OpenFileDialogAnswers::Clear();
}

}  // namespace

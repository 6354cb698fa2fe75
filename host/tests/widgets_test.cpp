// Panels and widgets: observers attached by protocol, notification as a
// user's press and click give it, silent state changes, widget lookup by
// depth; action state lists; the script runner.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Actions.h"
#include "host/Files.h"
#include "host/PlugIn.h"
#include "host/Scripting.h"
#include "host/Widgets.h"
#include "runtime/Events.h"
#include "runtime/Menus.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/Panels.h"
#include "testsupport/Files.h"

namespace {

// SetUp repeats the class and implementation IDs as hex text in its boss table, so a change here
// has to be made there too.
constexpr PluginID kTestPlugin = 0x7E1000;
constexpr ClassID kTestPanelBoss = 0x7E1001;
constexpr ClassID kTestActionBoss = 0x7E1002;
constexpr ImplementationID kRecorderImpl = 0x7E1010;
constexpr ImplementationID kActionsImpl = 0x7E1011;
constexpr WidgetID kGo = 0x7E1020, kBox = 0x7E1021, kGroup = 0x7E1022, kInner = 0x7E1023,
                   kText = 0x7E1024;

struct Heard {
  ClassID change;
  WidgetID widget;
  PMIID protocol;
};
// The host builds Recorder and Actions itself through their factories, so a test has no way to
// hand them a place to report to. They write to these two lists instead, which SetUp empties.
std::vector<Heard> gHeard;
std::vector<std::string> gCalls;

// Attaches to every button and check box of its panel while shown.
class Recorder : public ActiveSelectionObserver {
 public:
  // "made" and "gone" bracket the observer's life, which lets a test check when the host builds
  // and destroys it.
  explicit Recorder(IPMUnknown* boss) : ActiveSelectionObserver(boss) { gCalls.push_back("made"); }
  ~Recorder() override { gCalls.push_back("gone"); }

  void AutoAttach() override {
    gCalls.push_back("attach");
    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    for (WidgetID id : {kGo, kBox, kInner}) {
      // kInner lies inside kGroup, so a search of the panel's direct widgets would miss it.
      IControlView* view = panel->FindWidget(id, IPanelControlData::kAllLevels);
      InterfacePtr<ISubject> subject(view, IID_ISUBJECT);
      // The protocol follows the kind of widget: buttons announce changes under the boolean one,
      // the check box under the tri-state one. An observer attached under the wrong protocol hears
      // nothing.
      if (subject)
        subject->AttachObserver(this,
                                id == kGo || id == kInner ? PMIID(IID_IBOOLEANCONTROLDATA)
                                                          : PMIID(IID_ITRISTATECONTROLDATA),
                                GetAttachIID());
    }
  }
  // Mirrors AutoAttach: the observer, protocol and attach ID have to be the same as there for the
  // attachment to be found and removed.
  void AutoDetach() override {
    gCalls.push_back("detach");
    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    for (WidgetID id : {kGo, kBox, kInner}) {
      InterfacePtr<ISubject> subject(panel->FindWidget(id, IPanelControlData::kAllLevels),
                                     IID_ISUBJECT);
      if (subject)
        subject->DetachObserver(this,
                                id == kGo || id == kInner ? PMIID(IID_IBOOLEANCONTROLDATA)
                                                          : PMIID(IID_ITRISTATECONTROLDATA),
                                GetAttachIID());
    }
  }
  void Update(ClassID change, ISubject* subject, const PMIID& protocol, void* changedBy) override {
    // The subject sits on the widget's own boss, so that boss's control view tells which widget
    // changed. Without a view the widget is recorded as 0.
    InterfacePtr<IControlView> view(subject, IID_ICONTROLVIEW);
    gHeard.push_back(Heard{change, view ? view->GetWidgetID() : 0, protocol});
  }
};

class Actions : public CActionComponent {
 public:
  using CActionComponent::CActionComponent;
  // Enables action 0x10 and leaves others as they came, so a test can see the state that an action
  // has before the component touches it.
  void UpdateMenuStates(IActiveContext*, IActionStateList* list, GSysPoint, IPMUnknown*) override {
    for (int32 i = 0; i < list->Length(); ++i)
      if (list->GetNthAction(i) == 0x10) list->SetNthActionEnabled(i, kTrue);
  }
  void PerformMenuAction(IActiveContext*, ActionID id, GSysPoint, IPMUnknown*) override {
    // The ID is written in decimal: action 0x11 appears as "action 17".
    gCalls.push_back("action " + std::to_string(id));
  }
};

// Four widgets lie directly in the panel (group 0) and kInner lies in kGroup. The order matters to
// the tests: kBox has index 1 in the panel, and kInner is entry 3 of this list.
host::PanelDecl TestPanel() {
  host::PanelDecl decl{kTestPanelBoss, "TitleKey", {}, 1};
  decl.widgets = {{host::WidgetDecl::kButton, kGo, "GoKey", 0, 2},
                  {host::WidgetDecl::kCheckBox, kBox, "BoxKey", 0, 3},
                  {host::WidgetDecl::kGroup, kGroup, "GroupKey", 0, 4},
                  {host::WidgetDecl::kButton, kInner, "InnerKey", kGroup, 5},
                  {host::WidgetDecl::kLabel, kText, "TextKey", 0, 6}};
  return decl;
}

class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session comes first because registering an implementation fails without one. The boss
    // table then ties the two registered implementations to their classes: 0x7E1010 is
    // kRecorderImpl on the panel, 0x7E1011 is kActionsImpl on the action boss.
    ASSERT_EQ(host::StartSession(), kSuccess);
    ASSERT_EQ(host::RegisterImplementation(kTestPlugin,
                                           ImplementationFactory<Recorder>::Entry(kRecorderImpl)),
              kSuccess);
    ASSERT_EQ(host::RegisterImplementation(kTestPlugin,
                                           ImplementationFactory<Actions>::Entry(kActionsImpl)),
              kSuccess);
    std::string error;
    ASSERT_TRUE(host::LoadBossTable(kTestPlugin,
                                    "class 0x7E1001 0x0C10 kTestPanelBoss\n"
                                    "impl  0x7E1001 0x11A 0x7E1010\n"
                                    "class 0x7E1002 0 kTestActionBoss\n"
                                    "impl  0x7E1002 0x0C01 0x7E1011\n",
                                    error))
        << error;
    gHeard.clear();
    gCalls.clear();
    // The event record is a shared instance too; the script test counts its events exactly and
    // needs it empty.
    host::EventRecord::Instance().Clear();
  }
  void TearDown() override {
    host::ForgetPlugin(kTestPlugin);
    host::EndSession();
    // Checked after each test: a reference that the test or the host forgot to release is named in
    // this text and fails the test.
    EXPECT_EQ(host::DescribeHeldReferences(), "");
  }
};

TEST_F(WidgetsTest, PressAndClickNotifyTheShownPanelsObserverAsAUsersWould) {
  std::string error;
  IPMUnknown* panel = host::CreatePanel(TestPanel(), error);
  ASSERT_TRUE(panel) << error;
  // Creating a panel builds its observer but does not attach it; that waits until the panel is
  // shown.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"made"}));

  // Hidden: a user cannot reach the controls.
  EXPECT_FALSE(host::PressButton(panel, kGo, error));
  EXPECT_NE(error.find("not shown"), std::string::npos) << error;

  host::ShowPanel(panel);
  host::ShowPanel(panel);  // already shown: the observer is not started twice
  ASSERT_TRUE(host::PressButton(panel, kGo, error)) << error;
  bool changed = false;
  ASSERT_TRUE(host::ClickCheckBox(panel, kBox, true, error, &changed));
  EXPECT_TRUE(changed);
  // A click that asks for the state the box already has succeeds, but reports no change and
  // notifies nobody.
  ASSERT_TRUE(host::ClickCheckBox(panel, kBox, true, error, &changed));  // already on
  EXPECT_FALSE(changed);
  ASSERT_TRUE(host::ClickCheckBox(panel, kBox, false, error, &changed));
  ASSERT_TRUE(host::PressButton(panel, kInner, error)) << error;
  // The four are the press on kGo, the box going on, the box going off and the press on kInner.
  // The repeated click is not among them.
  ASSERT_EQ(gHeard.size(), 4u);
  // The expected values are plain numbers here, so a changed value behind a message or protocol
  // name would be noticed as well. 0x602 and 0x62B are the protocols the Recorder attached with
  // for a button and for the check box.
  EXPECT_EQ(gHeard[0].change, 0x768u);
  EXPECT_EQ(gHeard[0].widget, kGo);
  EXPECT_EQ(gHeard[0].protocol, 0x602u);
  EXPECT_EQ(gHeard[1].change, 0x768u);
  EXPECT_EQ(gHeard[1].widget, kBox);
  EXPECT_EQ(gHeard[1].protocol, 0x62Bu);
  EXPECT_EQ(gHeard[2].change, unsigned(kFalseStateMessage));
  EXPECT_EQ(gHeard[3].widget, kInner);

  // Wrong kinds and unknown widgets are refused with a message.
  EXPECT_FALSE(host::PressButton(panel, kBox, error));
  EXPECT_NE(error.find("checkbox"), std::string::npos) << error;
  EXPECT_FALSE(host::ClickCheckBox(panel, kGo, true, error));
  EXPECT_FALSE(host::PressButton(panel, 0x999, error));
  EXPECT_FALSE(host::PressButton(panel, kText, error));

  host::HidePanel(panel);
  host::DestroyPanel(panel);
  // One "attach" despite two calls of ShowPanel. Hiding detaches the observer, and destroying the
  // panel then ends it.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"made", "attach", "detach", "gone"}));
  // The refused presses and clicks have notified nobody.
  EXPECT_EQ(gHeard.size(), 4u);
}

TEST_F(WidgetsTest, StateSetWithoutNotificationReachesNobodyButIsRedrawn) {
  std::string error;
  IPMUnknown* panel = host::CreatePanel(TestPanel(), error);
  ASSERT_TRUE(panel) << error;
  host::ShowPanel(panel);
  IControlView* box = host::FindPanelWidget(panel, kBox);
  ASSERT_TRUE(box);
  InterfacePtr<ITriStateControlData> data(box, IID_ITRISTATECONTROLDATA);
  ASSERT_TRUE(data);
  // Only the difference counts, as earlier steps may already have caused redraws.
  int32 redraws = box->GetRedrawCount();
  // The first flag asks for a notification, the second for a redraw. This call sends no message
  // but redraws once; the next one, with both off, does neither.
  data->SetState(ITriStateControlData::kSelected, kFalse, kTrue);
  EXPECT_TRUE(gHeard.empty());
  EXPECT_EQ(data->GetState(), ITriStateControlData::kSelected);
  EXPECT_EQ(box->GetRedrawCount(), redraws + 1);
  data->SetState(ITriStateControlData::kSelected, kFalse, kFalse);
  EXPECT_EQ(box->GetRedrawCount(), redraws + 1);
  // Notified even when the state stays: the caller asked for it.
  data->Deselect(kTrue, kTrue);
  data->Deselect(kTrue, kTrue);
  data->SetUnknown(kTrue, kFalse);
  // Two from Deselect and one from SetUnknown. The second Deselect changed nothing and is entry 1
  // all the same, unlike a repeated ClickCheckBox, which stays silent.
  ASSERT_EQ(gHeard.size(), 3u);
  EXPECT_EQ(gHeard[1].change, unsigned(kFalseStateMessage));
  EXPECT_EQ(gHeard[2].change, unsigned(kUnknownStateMessage));
  host::DestroyPanel(panel);  // hides first
  EXPECT_EQ(gCalls.back(), "gone");
}

TEST_F(WidgetsTest, FindWidgetSearchesOnlyAsDeepAsAsked) {
  std::string error;
  IPMUnknown* panel = host::CreatePanel(TestPanel(), error);
  ASSERT_TRUE(panel) << error;
  InterfacePtr<IPanelControlData> data(panel, IID_IPANELCONTROLDATA);
  ASSERT_TRUE(data);
  // Only direct widgets count, so kInner is left out.
  EXPECT_EQ(data->Length(), 4);
  // The depth is the number of levels searched: 1 covers the panel's direct widgets, 2 also the
  // contents of kGroup, and 0 nothing at all.
  EXPECT_TRUE(data->FindWidget(kGo, 1));
  EXPECT_FALSE(data->FindWidget(kInner, 1));
  ASSERT_TRUE(data->FindWidget(kInner, 2));
  EXPECT_EQ(data->FindWidget(kInner, IPanelControlData::kAllLevels)->GetWidgetID(), kInner);
  EXPECT_FALSE(data->FindWidget(kGo, 0));
  EXPECT_FALSE(data->FindWidget(0x999, IPanelControlData::kAllLevels));
  EXPECT_EQ(data->GetIndex(data->FindWidget(kBox)), 1);
  // Indexes exist only for direct widgets, so kInner has none and gives -1.
  EXPECT_EQ(data->GetIndex(data->FindWidget(kInner)), -1);
  // The four widgets have the indexes 0 to 3; 4 is just past the end and gives null.
  EXPECT_FALSE(data->GetWidget(4));
  host::DestroyPanel(panel);
}

TEST_F(WidgetsTest, SubjectKeepsOneAttachmentPerObserverAndSkipsDisabledAndDeparted) {
  std::string error;
  IPMUnknown* panel = host::CreatePanel(TestPanel(), error);
  ASSERT_TRUE(panel) << error;
  // This panel is never shown, so its Recorder has not attached itself and the counts below start
  // from zero.
  InterfacePtr<ISubject> subject(host::FindPanelWidget(panel, kGo), IID_ISUBJECT);
  InterfacePtr<IObserver> observer(panel, IID_IOBSERVER);
  ASSERT_TRUE(subject && observer);
  // Any interface of the observer's boss names the same observer.
  InterfacePtr<IPanelControlData> other(panel, IID_IPANELCONTROLDATA);
  subject->AttachObserver(observer, IID_IBOOLEANCONTROLDATA);
  subject->AttachObserver(other, IID_IBOOLEANCONTROLDATA);
  EXPECT_EQ(subject->CountObservers(IID_IBOOLEANCONTROLDATA), 1);
  EXPECT_TRUE(subject->IsAttached(other, IID_IBOOLEANCONTROLDATA));
  EXPECT_FALSE(subject->IsAttached(other, IID_ITRISTATECONTROLDATA));
  subject->Change(kTrueStateMessage, IID_ITRISTATECONTROLDATA);  // nobody for that protocol
  EXPECT_TRUE(gHeard.empty());
  // A disabled observer stays attached and is merely passed over; once enabled it hears the next
  // change without attaching again.
  observer->SetEnabled(kFalse);
  subject->Change(kTrueStateMessage, IID_IBOOLEANCONTROLDATA);
  EXPECT_TRUE(gHeard.empty());
  observer->SetEnabled(kTrue);
  subject->Change(kTrueStateMessage, IID_IBOOLEANCONTROLDATA);
  EXPECT_EQ(gHeard.size(), 1u);

  // A second panel's observer that goes away without detaching is skipped.
  IPMUnknown* second = host::CreatePanel(TestPanel(), error);
  ASSERT_TRUE(second) << error;
  subject->AttachObserver(second, IID_IBOOLEANCONTROLDATA);
  EXPECT_EQ(subject->CountObservers(), 2);
  host::DestroyPanel(second);
  subject->Change(kTrueStateMessage, IID_IBOOLEANCONTROLDATA);
  // Only the first panel's observer heard this change, so the total goes from 1 to 2. The
  // attachment of the destroyed panel is gone from the count as well.
  EXPECT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(subject->CountObservers(), 1);
  subject->DetachObserver(observer, IID_IBOOLEANCONTROLDATA);
  EXPECT_EQ(subject->CountObservers(), 0);
  observer.reset();
  other.reset();
  subject.reset();
  host::DestroyPanel(panel);
}

TEST_F(WidgetsTest, BadPanelsAreRefusedWithAMessage) {
  std::string error;
  host::PanelDecl decl = TestPanel();
  decl.boss = kTestActionBoss;  // not a panel
  EXPECT_FALSE(host::CreatePanel(decl, error));
  EXPECT_NE(error.find("kPanelBoss"), std::string::npos) << error;
  // No line of the boss table defines this class.
  decl.boss = 0x7E1FFF;
  EXPECT_FALSE(host::CreatePanel(decl, error));
  EXPECT_NE(error.find("not defined"), std::string::npos) << error;
  decl = TestPanel();
  // Entry 3 is kInner. Its group is now kGo, which exists but is a button and cannot contain
  // widgets.
  decl.widgets[3].group = kGo;
  EXPECT_FALSE(host::CreatePanel(decl, error));
  EXPECT_NE(error.find("not a group"), std::string::npos) << error;
  EXPECT_TRUE(gCalls.empty());  // the observer is built only for a whole panel
}

TEST_F(WidgetsTest, MenuStatesStartDisabledAndTheComponentEnablesItsOwn) {
  // The InterfacePtr takes over the reference that comes with the new boss and releases it at the
  // end of the test; TearDown would report one left over.
  InterfacePtr<IPMUnknown> component(host::NewBoss(kTestActionBoss, IID_IUNKNOWN));
  ASSERT_TRUE(component);
  // The answers come back in the order of the IDs asked for. 0x11 keeps the disabled state it
  // started with, since Actions enables only 0x10.
  auto states = host::QueryActionStates(component, {0x10, 0x11});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], std::make_pair(ActionID(0x10), int16(kEnabledAction)));
  EXPECT_EQ(states[1], std::make_pair(ActionID(0x11), int16(kDisabled_Unselected)));
  EXPECT_TRUE(host::QueryActionStates(component, {}).empty());
  // PerformAction does not look at the state: 0x11 was just reported as disabled, and the
  // component is still called.
  EXPECT_TRUE(host::PerformAction(component, 0x11));
  EXPECT_EQ(gCalls, (std::vector<std::string>{"action 17"}));
  // A boss without a component: nothing enabled, nothing run.
  InterfacePtr<IPMUnknown> none(host::NewBoss(kActionStateListBoss, IID_IUNKNOWN));
  EXPECT_EQ(host::QueryActionStates(none, {0x10})[0].second, kDisabled_Unselected);
  EXPECT_FALSE(host::PerformAction(none, 0x10));

  InterfacePtr<IActionStateList> list(
      static_cast<IActionStateList*>(host::NewBoss(kActionStateListBoss, IID_IACTIONSTATELIST)));
  list->AddAction(5, kSelectedAction);
  // Enabled is a bit within the state. Setting it adds to kSelectedAction, and clearing it below
  // leaves the selection as it was.
  list->SetNthActionEnabled(0, kTrue);
  EXPECT_EQ(list->GetNthActionState(0), kSelectedAction | kEnabledAction);
  list->SetNthActionEnabled(0, kFalse);
  EXPECT_EQ(list->GetNthActionState(0), kSelectedAction);
  list->SetNthActionState(7, kEnabledAction);  // outside: nothing
  EXPECT_EQ(list->GetNthAction(7), kInvalidActionID);
}

// --- scripting ----------------------------------------------------------------

void WriteScript(const std::wstring& path) { testsupport::WriteFile(path, "alert(1);"); }

TEST_F(WidgetsTest, ScriptRunnerAcceptsExistingScriptFilesAndReportsEveryCall) {
  testsupport::TempFolder dir;
  WriteScript(dir / L"Info.idrc3.jsx");
  // The file name decides, regardless of case, and the content does not: this file holds the same
  // plain text as notes.txt, which is refused.
  WriteScript(dir / L"Info.JSXBIN");
  WriteScript(dir / L"notes.txt");
  // A folder with a script's extension, to show that the name alone is not enough.
  CreateDirectoryW((dir / L"folder.jsx").c_str(), nullptr);

  InterfacePtr<IScriptUtils> utils(
      static_cast<IScriptUtils*>(UtilsBoss::QueryUtils(IID_ISCRIPTUTILS)));
  ASSERT_TRUE(utils);
  // A class that is not a script manager gives null instead of a manager.
  EXPECT_FALSE(InterfacePtr<IScriptManager>(utils->QueryScriptManager(0x15F02)));
  InterfacePtr<IScriptManager> manager(utils->QueryScriptManager(kJavaScriptMgrBoss));
  ASSERT_TRUE(manager);
  InterfacePtr<IScriptEngine> engine(manager->QueryDefaultEngine());
  ASSERT_TRUE(engine);
  InterfacePtr<IScriptRunner> runner(engine, IID_ISCRIPTRUNNER);
  ASSERT_TRUE(runner);

  struct Case {
    std::wstring path;
    bool accepted;
  } cases[] = {{dir / L"Info.idrc3.jsx", true},
               {dir / L"Info.JSXBIN", true},
               {dir / L"missing.jsxbin", false},
               {dir / L"notes.txt", false},
               {dir / L"folder.jsx", false},
               {dir.Path(), false},
               {L"", false}};
  for (const Case& c : cases) {
    IDFile file(c.path);
    EXPECT_EQ(runner->CanRunScript(file), c.accepted ? kTrue : kFalse)
        << PMString(c.path).GetUtf8String();
    RunScriptParams params(runner);
    // RunFile gives the same verdict as CanRunScript for each path, and GetLastError repeats the
    // result of the run.
    EXPECT_EQ(runner->RunFile(file, params), c.accepted ? kSuccess : kFailure);
    EXPECT_EQ(runner->GetLastError(), c.accepted ? kSuccess : kFailure);
  }
  // The last case failed, so there is an error to clear here.
  EXPECT_EQ(runner->ClearLastError(), kSuccess);
  EXPECT_EQ(runner->GetLastError(), kSuccess);
  EXPECT_EQ(runner->FlushPendingRuns(), kSuccess);
  // Only the two accepted files count as runs.
  EXPECT_EQ(engine->CountRuns(), 2);

  auto events = host::EventRecord::Instance().OfKind("script");
  // Each of the 7 cases makes two events, "can-run" and then "run", and refused files are recorded
  // too: 14 in all.
  ASSERT_EQ(events.size(), 2 * (sizeof cases / sizeof cases[0]));
  EXPECT_EQ(
      events[0].ToJson(), "{\"event\":\"script\",\"call\":\"can-run\",\"path\":\"" + [&] {
        // The backslashes of a Windows path have to be doubled in JSON, so the expected text is
        // built from the real path in the same way.
        std::string p = PMString(dir / L"Info.idrc3.jsx").GetUtf8String();
        std::string out;
        for (char ch : p) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        return out;
      }() + "\",\"accepted\":true}");
  EXPECT_EQ(events[1].GetString("call"), "run");
  // Case n has the events 2n and 2n + 1, so entry 5 is the run of case 2, the missing file.
  EXPECT_FALSE(events[5].GetBoolean("accepted"));
}

TEST_F(WidgetsTest, ScriptObjectsGoAwayWithTheirLastRelease) {
  // The inner block matters: its pointers must release their objects before the count is compared
  // again.
  int32 before = host::LiveBossCount();
  {
    InterfacePtr<IScriptUtils> utils(
        static_cast<IScriptUtils*>(UtilsBoss::QueryUtils(IID_ISCRIPTUTILS)));
    InterfacePtr<IScriptManager> manager(utils->QueryScriptManager(kJavaScriptMgrBoss));
    InterfacePtr<IScriptEngine> engine(manager->QueryDefaultEngine());
    InterfacePtr<IScriptEngine> again(manager->QueryDefaultEngine());
    EXPECT_EQ(engine.get(), again.get());
    InterfacePtr<IScriptRunner> runner(engine, IID_ISCRIPTRUNNER);
    // Made with new so that the parameters can be deleted while the runner they refer to is still
    // held.
    RunScriptParams* params = new RunScriptParams(runner);
    EXPECT_EQ(params->GetRunner(), runner.get());
    EXPECT_NE(host::DescribeHeldReferences(), "");
    delete params;
  }
  EXPECT_EQ(host::LiveBossCount(), before);
}

// --- the plug-in object ----------------------------------------------------------

TEST_F(WidgetsTest, PlugInRegistersItsListThroughTheSessionAndKeepsItsFile) {
  // SetUp has already registered the other two IDs, so these entries need fresh ones.
  static const ImplementationEntry entries[] = {ImplementationFactory<Recorder>::Entry(0x7E1030),
                                                ImplementationFactory<Actions>::Entry(0x7E1031)};
  PlugIn plugin;
  plugin.SetImplementationList(entries, 2);
  EXPECT_EQ(plugin.RegisterImplementations(), kFailure);  // no ID yet
  plugin.SetPluginID(kTestPlugin);
  EXPECT_EQ(plugin.RegisterImplementations(), kSuccess);
  EXPECT_TRUE(host::IsImplementationRegistered(0x7E1030));
  EXPECT_TRUE(host::IsImplementationRegistered(0x7E1031));
  EXPECT_NE(plugin.RegisterImplementations(), kSuccess);  // taken now
  // Two from SetUp and two from the plug-in; the refused second attempt has added nothing.
  EXPECT_EQ(host::ImplementationsOf(kTestPlugin).size(), 4u);

  std::wstring longPath(300, L'x');
  plugin.SetResourceFile(longPath.c_str());
  // The path is cut to 259 units, which with the closing zero makes the 260 of MAX_PATH.
  EXPECT_EQ(std::wstring(plugin.GetResourceFile()), longPath.substr(0, 259));
  // A shorter path after the long one: nothing of the old text may remain behind it.
  plugin.SetResourceFile(L"C:\\Plug-Ins\\\uD55C.pln");
  EXPECT_EQ(std::wstring(plugin.GetResourceFile()), L"C:\\Plug-Ins\\\uD55C.pln");

  host::EndSession();
  PlugIn lonely;
  lonely.SetPluginID(kTestPlugin);
  lonely.SetImplementationList(entries, 2);
  EXPECT_EQ(lonely.RegisterImplementations(), kFailure);
  // The session was ended above to show that registering fails without one. TearDown ends a
  // session itself, so the test starts a new one for it.
  ASSERT_EQ(host::StartSession(), kSuccess);
}

}  // namespace

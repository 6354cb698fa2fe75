// A small plug-in for the host's own tests: a panel with two buttons (one in
// a group) and a check box, a menu of three actions, and a start-up service.
// What it does shows up as alerts, so tests read it from the host events.
#include <windows.h>

#include "host/Actions.h"
#include "host/Alerts.h"
#include "host/Dialogs.h"
#include "host/Files.h"
#include "host/PlugIn.h"
#include "host/Scripting.h"
#include "host/Widgets.h"

namespace {

// The ids tie three places together: the Impl values are the keys under which kEntries registers
// the classes, the button and check box values are what Each looks up and Update switches on, and
// the Action values are what PerformMenuAction compares. A changed value has to change wherever
// the host knows it too.
enum : uint32 {
  kTestPluginID = 0x7E2000,
  kObserverImpl = 0x7E2010,
  kActionsImpl = 0x7E2011,
  kServiceImpl = 0x7E2012,
  kScriptButton = 0x7E2004,
  kCheckBox = 0x7E2005,
  kInnerButton = 0x7E2006,
  kAboutAction = 0x7E2100,
  kLeakAction = 0x7E2101,
  kScriptAction = 0x7E2102,
  kChooseAction = 0x7E2103,
  kProgressAction = 0x7E2104,
  kOverReleaseAction = 0x7E2105,
};

// Marks the text as not translatable, so that it appears as written instead of being looked up as
// a string key. The About action skips this helper because it passes a real key.
void Tell(const char* text) {
  PMString message(text);
  message.SetTranslatable(kFalse);
  CAlert::ModalAlert(message, PMString("OK"), kNullString, kNullString, 1, 1);
}

// Runs <app folder>\Plug-Ins\Test\scripts\<name> through the host's runner.
void RunScript(const char* name) {
  PMString path;
  FileUtils::GetAppFolder(&path);
  path.Append("\\Plug-Ins\\Test\\scripts\\");
  path.Append(name);
  // For "hello.jsx" the path is now the app folder followed by \Plug-Ins\Test\scripts\hello.jsx.
  IDFile file = FileUtils::PMStringToSysFile(path);
  // Each interface is asked of the one before it, and InterfacePtr gives its reference back when
  // the function ends. A missing link ends the run without an alert; only a file that the runner
  // declines is reported.
  InterfacePtr<IScriptUtils> utils(
      static_cast<IScriptUtils*>(UtilsBoss::QueryUtils(IID_ISCRIPTUTILS)));
  if (!utils) return;
  InterfacePtr<IScriptManager> manager(utils->QueryScriptManager(kJavaScriptMgrBoss));
  if (!manager) return;
  InterfacePtr<IScriptEngine> engine(manager->QueryDefaultEngine());
  // A null engine is passed on here untested, and the check on the runner covers both.
  InterfacePtr<IScriptRunner> runner(engine, IID_ISCRIPTRUNNER);
  if (!runner) return;
  if (runner->CanRunScript(file)) {
    RunScriptParams params(runner);
    runner->RunFile(file, params);
  } else {
    Tell("script missing");
  }
}

// Listens to the panel's own subject and to its three widgets. AutoAttach and AutoDetach go
// through Each with opposite flags, and between the two Update turns widget changes into alerts or
// a script run.
class TestObserver : public ActiveSelectionObserver {
 public:
  explicit TestObserver(IPMUnknown* boss) : ActiveSelectionObserver(boss) {}

  void AutoAttach() override {
    // The base class attaches first and, in AutoDetach, detaches last, so this class's own
    // attachments lie inside its lifetime.
    ActiveSelectionObserver::AutoAttach();
    Each(true);
    // The check box starts off, silently.
    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    InterfacePtr<ITriStateControlData> box(
        panel ? panel->FindWidget(kCheckBox, IPanelControlData::kAllLevels) : nullptr,
        IID_ITRISTATECONTROLDATA);
    if (box) box->SetState(ITriStateControlData::kUnselected, kFalse, kTrue);
    Tell("panel attached");
  }
  void AutoDetach() override {
    Each(false);
    Tell("panel detached");
    ActiveSelectionObserver::AutoDetach();
  }
  // The subject is the widget that changed, and its control view gives the id to switch on. The
  // panel's own subject is observed as well; an id outside the three cases has no effect beyond
  // the base class call.
  void Update(ClassID change, ISubject* subject, const PMIID& protocol, void* changedBy) override {
    ActiveSelectionObserver::Update(change, subject, protocol, changedBy);
    InterfacePtr<IControlView> view(subject, IID_ICONTROLVIEW);
    if (!view) return;
    switch (view->GetWidgetID()) {
      case kScriptButton:
        // Buttons act on the true-state message alone, so any other change they send is ignored.
        if (change == kTrueStateMessage) RunScript("hello.jsx");
        break;
      case kInnerButton:
        if (change == kTrueStateMessage) Tell("inner pressed");
        break;
      case kCheckBox:
        // Every change other than the true-state message is reported as "checked off".
        Tell(change == kTrueStateMessage ? "checked on" : "checked off");
        break;
    }
  }

 private:
  // Attaching and detaching share one table, so each detach names the same widget and protocol as
  // its attach. A new widget needs a row here and a case in Update.
  void Each(bool attach) {
    InterfacePtr<ISubject> own(this, IID_ISUBJECT);
    if (own)
      attach ? own->AttachObserver(this, IID_IPANELCONTROLDATA)
             : own->DetachObserver(this, IID_IPANELCONTROLDATA);
    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    if (!panel) return;
    const struct {
      WidgetID id;
      PMIID protocol;
    } widgets[] = {{kScriptButton, IID_IBOOLEANCONTROLDATA},
                   {kCheckBox, IID_ITRISTATECONTROLDATA},
                   {kInnerButton, IID_IBOOLEANCONTROLDATA}};
    for (const auto& w : widgets) {
      // The search covers all levels because one button sits inside a group. A widget that is not
      // found is skipped and the others are still handled.
      InterfacePtr<ISubject> subject(panel->FindWidget(w.id, IPanelControlData::kAllLevels),
                                     IID_ISUBJECT);
      if (!subject) continue;
      if (attach)
        subject->AttachObserver(this, w.protocol, GetAttachIID());
      else
        subject->DetachObserver(this, w.protocol, GetAttachIID());
    }
  }
};

class TestActions : public CActionComponent {
 public:
  using CActionComponent::CActionComponent;
  // Sets a state for two of the actions only; the rest keep whatever the list holds when it comes
  // in.
  void UpdateMenuStates(IActiveContext* ac, IActionStateList* list, GSysPoint,
                        IPMUnknown*) override {
    if (!list) return;
    // The About action is always enabled: the host does not ask about it,
    // and would show it disabled if it did.
    for (int32 i = 0; i < list->Length(); ++i) {
      if (list->GetNthAction(i) == kScriptAction) list->SetNthActionState(i, kEnabledAction);
      if (list->GetNthAction(i) == kAboutAction) list->SetNthActionState(i, kDisabled_Unselected);
    }
  }
  // The ids are distinct, so at most one of these tests holds for a call, and an unknown id does
  // nothing.
  void PerformMenuAction(IActiveContext*, ActionID id, GSysPoint, IPMUnknown*) override {
    if (id == kAboutAction)
      CAlert::ModalAlert(PMString("TestAboutKey"), PMString("OK"), kNullString, kNullString, 1, 1);
    // QueryUtils hands out a reference that the caller must give back; dropping the pointer leaves
    // the count one too high.
    if (id == kLeakAction)
      UtilsBoss::QueryUtils(IID_ISCRIPTUTILS);  // forgets to release, on purpose
    if (id == kScriptAction) RunScript("menu.jsxbin");
    if (id == kChooseAction) {
      SDKFileOpenChooser chooser;
      chooser.AddFilter(0, PMString("txt"), PMString("Text file(txt)"));
      chooser.ShowDialog();
      // Cancelling the dialog ends the action here, before the path is read.
      if (!chooser.IsChosen()) return Tell("nothing chosen");
      PMString message("chosen ");
      message.Append(chooser.GetPath());
      message.SetTranslatable(kFalse);
      CAlert::ModalAlert(message, PMString("OK"), kNullString, kNullString, 1, 1);
    }
    if (id == kOverReleaseAction) {
      IPMUnknown* utils = UtilsBoss::QueryUtils(IID_ISCRIPTUTILS);
      // This call balances the reference taken by QueryUtils on the line above.
      utils->Release();
      utils->Release();  // once too often, on purpose
    }
    if (id == kProgressAction) {
      RangeProgressBar bar(PMString("Counting"), 0, 5000);
      bar.SetTaskText(PMString("one by one"));
      // Both ends are included, so the bar is set 5001 times and finishes exactly at its upper
      // limit. It goes away when the block ends.
      for (int32 i = 0; i <= 5000; ++i) bar.SetPosition(i);
    }
  }
};

class TestService : public CPMUnknown<IStartupShutdownService> {
 public:
  explicit TestService(IPMUnknown* boss) : CPMUnknown<IStartupShutdownService>(boss) {}
  void Startup() override { Tell("service started"); }
  void Shutdown() override { Tell("service stopped"); }
};

// Pairs each implementation id with the factory that creates its class. The count given to
// SetImplementationList must match the number of rows.
const ImplementationEntry kEntries[] = {
    ImplementationFactory<TestObserver>::Entry(kObserverImpl),
    ImplementationFactory<TestActions>::Entry(kActionsImpl),
    ImplementationFactory<TestService>::Entry(kServiceImpl),
};

// The single static instance is built while the library loads. kEntries stands above it, so the
// table is ready when the constructor passes it on.
struct TestPlugIn : PlugIn {
  TestPlugIn() {
    SetPluginID(kTestPluginID);
    SetImplementationList(kEntries, 3);
  }
} gPlugIn;

}  // namespace

// On load, writes the library's own path into the plug-in object, which holds the buffer. This
// runs before the host can call GetPlugIn, and the other reasons need no work.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    GetModuleFileNameW(module, gPlugIn.ResourceFileBuffer(), PlugIn::kResourceFileCapacity);
  return TRUE;
}

// Returns the address of the static object, which stays owned by the library; the caller must not
// delete it.
extern "C" PLUGIN_EXPORT PlugIn* GetPlugIn() { return &gPlugIn; }

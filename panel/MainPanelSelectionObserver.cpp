#include "panel/MainPanelSelectionObserver.h"

#include "conversion/ConversionWorkflow.h"
#include "conversion/EquationFile.h"
#include "conversion/HmlFileChoice.h"
#include "panel/ScriptLauncher.h"
#include "base/KelvoID.h"
#include "base/iGlobal.h"

namespace {

// The panel's controls and the protocol each is attached for, in attach order.
struct PanelControl {
  WidgetID widget;
  PMIID protocol;
};
constexpr PanelControl kPanelControls[] = {
    {kKelvoScript1ButtonWidgetID, IID_IBOOLEANCONTROLDATA},
    {kKelvoScript2ButtonWidgetID, IID_IBOOLEANCONTROLDATA},
    {kKelvoScriptCheckBoxWidgetID, IID_ITRISTATECONTROLDATA},
    {kKelvoConvertButtonWidgetID, IID_IBOOLEANCONTROLDATA},
    {kKelvoScript5ButtonWidgetID, IID_IBOOLEANCONTROLDATA},
};

// The widget's subject, or null when the panel has no such widget. The view
// itself is the panel's: no reference is taken on it.
InterfacePtr<ISubject> WidgetSubject(IPanelControlData* panel, WidgetID widget) {
  IControlView* view = panel ? panel->FindWidget(widget, 9999) : nullptr;
  return view ? InterfacePtr<ISubject>(view, IID_ISUBJECT) : InterfacePtr<ISubject>();
}

// A missing folder is made; one that cannot be made is not reported here:
// the conversion tries again and says so when it cannot write its files.
void MakeFolderIfMissing(const PMString& folder) {
  if (!FileUtils::IsDirectory(folder)) FileUtils::CreateFolderIfNeeded(folder, kFalse);
}

}  // namespace

MainPanelSelectionObserver::MainPanelSelectionObserver(IPMUnknown* boss)
    : ActiveSelectionObserver(boss, IID_IOBSERVER), fResetFlag(kFalse) {
  gGlobal.Initialize();

  IDFile documents;
  if (FileUtils::GetAppDocumentFolder(&documents, PMString("")) != kTrue) return;
  PMString base = FileUtils::SysFileToPMString(documents);
  base.Append("\\Kelvo Transform\\");
  MakeFolderIfMissing(base);

  fBeforeFolder = base;
  fBeforeFolder.Append("Before\\");
  MakeFolderIfMissing(fBeforeFolder);

  fAfterFolder = base;
  fAfterFolder.Append("After\\");
  MakeFolderIfMissing(fAfterFolder);
}

MainPanelSelectionObserver::~MainPanelSelectionObserver() {}

void MainPanelSelectionObserver::AutoAttach() {
  try {
    ActiveSelectionObserver::AutoAttach();
    InterfacePtr<ISubject> panelSubject(this, IID_ISUBJECT);
    if (panelSubject) panelSubject->AttachObserver(this, IID_IPANELCONTROLDATA, IID_IOBSERVER);

    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    if (panel)
      for (const PanelControl& control : kPanelControls)
        AttachPanelWidget(panel, control.widget, control.protocol);

    // A shown panel starts with the box unchecked, and that reset runs no script.
    fResetFlag = kTrue;
    SetCheckBoxState(kKelvoScriptCheckBoxWidgetID, ITriStateControlData::kUnselected);
  } catch (...) {
    // Nothing may unwind into the host.
  }
}

void MainPanelSelectionObserver::AutoDetach() {
  try {
    InterfacePtr<ISubject> panelSubject(this, IID_ISUBJECT);
    if (panelSubject) panelSubject->DetachObserver(this, IID_IPANELCONTROLDATA, IID_IOBSERVER);

    InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
    if (panel)
      for (const PanelControl& control : kPanelControls)
        DetachPanelWidget(panel, control.widget, control.protocol);

    ActiveSelectionObserver::AutoDetach();
  } catch (...) {
  }
}

void MainPanelSelectionObserver::AttachPanelWidget(IPanelControlData* panel, WidgetID widget,
                                                   const PMIID& protocol) {
  const InterfacePtr<ISubject> subject = WidgetSubject(panel, widget);
  if (subject) subject->AttachObserver(this, protocol, GetAttachIID());
}

void MainPanelSelectionObserver::DetachPanelWidget(IPanelControlData* panel, WidgetID widget,
                                                   const PMIID& protocol) {
  const InterfacePtr<ISubject> subject = WidgetSubject(panel, widget);
  if (subject) subject->DetachObserver(this, protocol, GetAttachIID());
}

int32 MainPanelSelectionObserver::SetCheckBoxState(WidgetID widget,
                                                   ITriStateControlData::TriState state) {
  // The silent reset applies to this one call, whether or not it finds the box.
  const bool16 notify = fResetFlag ? kFalse : kTrue;
  fResetFlag = kFalse;

  InterfacePtr<IPanelControlData> panel(this, IID_IPANELCONTROLDATA);
  if (!panel) return 1;
  IControlView* view = panel->FindWidget(widget, 9999);
  if (!view) return 1;
  InterfacePtr<ITriStateControlData> box(view, IID_ITRISTATECONTROLDATA);
  if (!box) return 1;
  box->SetState(state, notify, kTrue);
  return 0;
}

void MainPanelSelectionObserver::Update(ClassID theChange, ISubject* theSubject,
                                        const PMIID& protocol, void* changedBy) {
  try {
    ActiveSelectionObserver::Update(theChange, theSubject, protocol, changedBy);
    InterfacePtr<IControlView> view(theSubject, IID_ICONTROLVIEW);
    if (!view) return;
    // Only the widget and the change class decide; the protocol does not.
    Dispatch(view->GetWidgetID(), theChange);
  } catch (...) {
    // Nothing may unwind into the host.
  }
}

void MainPanelSelectionObserver::Dispatch(WidgetID widget, ClassID theChange) {
  const bool on = theChange == kTrueStateMessage;
  switch (widget) {
    case kKelvoScriptCheckBoxWidgetID:
      if (on)
        RunScript3();
      else
        RunScript4();
      break;
    case kKelvoScript1ButtonWidgetID:
      if (on) RunScript1();
      break;
    case kKelvoScript2ButtonWidgetID:
      if (on) RunScript2();
      break;
    case kKelvoConvertButtonWidgetID:
      if (on) RunConversion();
      break;
    case kKelvoScript5ButtonWidgetID:
      if (on) RunScript5();
      break;
    default:
      break;
  }
}

void MainPanelSelectionObserver::RunConversion() { ::RunConversion(fBeforeFolder, fAfterFolder); }

void MainPanelSelectionObserver::SplitStatusLine(const PMString& answer, StatusFields& fields,
                                                 UTF16TextChar separator) {
  ::SplitStatusLine(answer, fields, separator);
}

void MainPanelSelectionObserver::ExtractEquations(const PMString& answer, PMString& outputText,
                                                  EquationTable& table, UTF16TextChar delimiter) {
  ::ExtractEquations(answer, outputText, table, delimiter);
}

IDTime MainPanelSelectionObserver::GetCurrentLocalTime() { return ::GetCurrentLocalTime(); }

void MainPanelSelectionObserver::WriteEquationFile(PMString path, PMString content) {
  ::WriteEquationFile(path, content);
}

int32 MainPanelSelectionObserver::ChooseHmlFile(IDFile& file) { return ::ChooseHmlFile(file); }

/*
 * Connects the plug-in to the host's menus: UpdateMenuStates turns the script entries on, and
 * PerformMenuAction sends a chosen action ID to the About alert or to a script launcher. Both work
 * from action IDs and keep no state between calls. Both catch exceptions, because the host is
 * their caller.
 */
#include "plugin/KelvoActionComponent.h"

#include "host/Alerts.h"
#include "panel/ScriptLauncher.h"
#include "base/KelvoID.h"

KelvoActionComponent::KelvoActionComponent(IPMUnknown* boss) : CActionComponent(boss) {}

KelvoActionComponent::~KelvoActionComponent() {}

void KelvoActionComponent::UpdateMenuStates(IActiveContext* ac, IActionStateList* listToUpdate,
                                            GSysPoint, IPMUnknown*) {
  if (!ac || !listToUpdate) return;
  try {
    for (int32 i = 0; i < listToUpdate->Length(); ++i) {
      const ActionID action = listToUpdate->GetNthAction(i);
      if (action == kKelvoRunScript1ActionID || action == kKelvoRunScript2ActionID)
        listToUpdate->SetNthActionState(i, kEnabledAction);
    }
  } catch (...) {
    // Nothing may unwind into the host.
  }
}

void KelvoActionComponent::PerformMenuAction(IActiveContext*, ActionID actionID, GSysPoint,
                                             IPMUnknown*) {
  try {
    switch (actionID) {
      case kKelvoAboutActionID:
      case kKelvoAbout2ActionID:
        DoAbout();
        break;
      case kKelvoRunScript1ActionID:
        RunScript1();
        break;
      case kKelvoRunScript2ActionID:
        RunScript2();
        break;
      default:
        break;
    }
  } catch (...) {
    // Nothing may unwind into the host.
  }
}

void KelvoActionComponent::DoAbout() {
  // A key: the host shows the text the plug-in's string table holds for it.
  PMString message(kKelvoAboutBoxStringKey, PMString::kTranslateOnDisplay);
  // Passing kNullString twice leaves the alert with OK as its single button; the closing 1, 1 are
  // the default button and the icon.
  CAlert::ModalAlert(message, PMString(kKelvoOKButtonText), kNullString, kNullString, 1, 1);
}

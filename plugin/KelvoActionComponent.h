#pragma once
// The action component behind the plug-in's menu actions: the two About
// items and the two script actions.
#include "host/Actions.h"

class KelvoActionComponent : public CActionComponent {
 public:
  explicit KelvoActionComponent(IPMUnknown* boss);
  ~KelvoActionComponent() override;

  // Enables the two script actions; every other entry keeps the state the
  // host gave it.
  void UpdateMenuStates(IActiveContext* ac, IActionStateList* listToUpdate, GSysPoint mousePoint,
                        IPMUnknown* widget) override;
  void PerformMenuAction(IActiveContext* ac, ActionID actionID, GSysPoint mousePoint,
                         IPMUnknown* widget) override;

 private:
  void DoAbout();
};

// Action state lists and the host's calls into a plug-in's action component.
#include "Boss.h"
#include "host/Selection.h"
#include "runtime/Menus.h"
#include "runtime/ObjectRuntime.h"

namespace host {

using detail::HostImpl;

namespace {

// Carries menu calls from the host to a plug-in's action component and brings its answers back. To
// query states, a list boss is filled with the asked actions, all disabled; the component edits it
// through the interface, and the results are read back by position. Running an action needs no
// list and goes straight to the component. Exceptions from the component stop here in both cases.
enum : ImplementationID { kActionStateListImpl = 0x0C50 };

class ActionStateList : public HostImpl<IActionStateList> {
 public:
  using HostImpl::HostImpl;

  int32 Length() const override { return static_cast<int32>(fEntries.size()); }
  ActionID GetNthAction(int32 i) const override {
    return In(i) ? fEntries[i].first : ActionID(kInvalidActionID);
  }
  int16 GetNthActionState(int32 i) const override {
    return In(i) ? fEntries[i].second : int16(kDisabled_Unselected);
  }
  void SetNthActionState(int32 i, int16 state) override {
    if (In(i)) fEntries[i].second = state;
  }
  bool16 IsNthActionEnabled(int32 i) const override {
    // Tests only the enabled bit, so other state bits do not affect the answer; an index out of
    // range reads as not enabled.
    return In(i) && (fEntries[i].second & kEnabledAction) ? kTrue : kFalse;
  }
  void SetNthActionEnabled(int32 i, bool16 enabled) override {
    if (!In(i)) return;
    int16& s = fEntries[i].second;
    // Sets or clears the one bit and keeps the rest, so a selected mark survives enabling and
    // disabling.
    s = static_cast<int16>(enabled ? (s | kEnabledAction) : (s & ~kEnabledAction));
  }
  void AddAction(ActionID action, int16 state) override {
    try {
      fEntries.emplace_back(action, state);
    } catch (...) {
    }
  }

 private:
  // Guards each indexed access: with two entries, -1 and 2 are refused, so reads give defaults and
  // writes do nothing.
  bool In(int32 i) const { return i >= 0 && i < Length(); }
  std::vector<std::pair<ActionID, int16>> fEntries;
};

// Static initialisation registers the implementation and binds it to the boss class; NewBoss below
// depends on this.
HostClass gStateListClass = HostClass(kActionStateListBoss, kInvalidClass, "kActionStateListBoss")
                                .Add<ActionStateList>(IID_IACTIONSTATELIST, kActionStateListImpl);

}  // namespace

std::vector<std::pair<ActionID, int16>> QueryActionStates(IPMUnknown* component,
                                                          const std::vector<ActionID>& actions) {
  std::vector<std::pair<ActionID, int16>> states;
  // Filled before the lookups, so the early return still answers each action, as disabled.
  for (ActionID a : actions) states.emplace_back(a, int16(kDisabled_Unselected));
  InterfacePtr<IActionComponent> face(component, IID_IACTIONCOMPONENT);
  InterfacePtr<IActionStateList> list(
      static_cast<IActionStateList*>(NewBoss(kActionStateListBoss, IID_IACTIONSTATELIST)));
  if (!face || !list) return states;
  for (ActionID a : actions) list->AddAction(a, kDisabled_Unselected);
  // States set before a throw are kept and copied below.
  try {
    face->UpdateMenuStates(GetActiveContext(), list, kInvalidMousePoint, nullptr);
  } catch (...) {
  }
  // Matches by index, not ID: entries the component appends lie past states.size() and are
  // ignored, and a repeated action keeps its own state per position.
  for (size_t i = 0; i < states.size(); ++i)
    states[i].second = list->GetNthActionState(static_cast<int32>(i));
  return states;
}

bool PerformAction(IPMUnknown* component, ActionID action) {
  InterfacePtr<IActionComponent> face(component, IID_IACTIONCOMPONENT);
  if (!face) return false;
  try {
    face->PerformMenuAction(GetActiveContext(), action, kInvalidMousePoint, nullptr);
  } catch (...) {
  }
  // True means the component was found and called, even if it threw.
  return true;
}

}  // namespace host

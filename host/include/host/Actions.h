#pragma once
// Menu actions: the action component a plug-in offers for its actions, and
// the list of action states the host asks it to fill before it shows them.
//
// The host reaches a plug-in's action component on the boss class that the
// plug-in's menu resource names, under IID_IACTIONCOMPONENT. Calls into the
// component must not throw.
#include "host/ObjectModel.h"
#include "host/Types.h"
#include "host/api.h"

typedef uint32 ActionID;
enum : uint32 { kInvalidActionID = 0 };

// A point on the screen; the headless host has no mouse and passes (0, 0).
struct GSysPoint {
  int32 x;
  int32 y;
};
constexpr GSysPoint kInvalidMousePoint{0, 0};

class IActiveContext;

enum : uint32_t {
  IID_IACTIONCOMPONENT = 0x0C01,
  IID_IACTIONSTATELIST = 0x0C02,
};

// Host boss class of the state list.
enum : uint32_t { kActionStateListBoss = 0x0C15 };

// Action states, as bit flags.
enum : int16 {
  kDisabled_Unselected = 0,
  kEnabledAction = 1,
  kSelectedAction = 2,  // checked in its menu
};

// The actions the host is about to show, each with its state. The host
// fills it with every action of the component, disabled, and reads the
// states back afterwards.
class IActionStateList : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IACTIONSTATELIST };

  virtual int32 Length() const = 0;
  virtual ActionID GetNthAction(int32 index) const = 0;  // kInvalidActionID outside the list
  virtual int16 GetNthActionState(int32 index) const = 0;
  // Outside the list nothing happens.
  virtual void SetNthActionState(int32 index, int16 state) = 0;
  virtual bool16 IsNthActionEnabled(int32 index) const = 0;
  virtual void SetNthActionEnabled(int32 index, bool16 enabled) = 0;
  // Appends an action with its state (the host builds the list with it).
  virtual void AddAction(ActionID action, int16 state = kDisabled_Unselected) = 0;

 protected:
  ~IActionStateList() {}
};

class IActionComponent : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IACTIONCOMPONENT };

  // Fills the states of the listed actions; widget is the control the menu
  // belongs to, or null for the main menu.
  virtual void UpdateMenuStates(IActiveContext* ac, IActionStateList* listToUpdate,
                                GSysPoint mousePoint, IPMUnknown* widget) = 0;
  // Runs one action.
  virtual void PerformMenuAction(IActiveContext* ac, ActionID actionID, GSysPoint mousePoint,
                                 IPMUnknown* widget) = 0;

 protected:
  ~IActionComponent() {}
};

// Base of action components: hands queries and counting to the boss; both
// operations do nothing, so a component overrides what it serves.
class CActionComponent : public CPMUnknown<IActionComponent> {
 public:
  explicit CActionComponent(IPMUnknown* boss) : CPMUnknown<IActionComponent>(boss) {}
  virtual ~CActionComponent() {}

  void UpdateMenuStates(IActiveContext* ac, IActionStateList* listToUpdate, GSysPoint mousePoint,
                        IPMUnknown* widget) override {}
  void PerformMenuAction(IActiveContext* ac, ActionID actionID, GSysPoint mousePoint,
                         IPMUnknown* widget) override {}
};

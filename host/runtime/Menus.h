#pragma once
// Menu actions as the headless host runs them: the states of a component's
// actions and one action's run.
#include <utility>
#include <vector>

#include "host/Actions.h"

namespace host {

// Builds a state list of the actions, all disabled, lets the component's
// UpdateMenuStates fill it (with the session's active context, no mouse
// point and no widget) and answers each action with its state, in order.
// Without an action component on the boss every action stays disabled.
HOST_API std::vector<std::pair<ActionID, int16>> QueryActionStates(
    IPMUnknown* component, const std::vector<ActionID>& actions);
// Calls the component's PerformMenuAction for the action; false when the
// boss carries no action component.
HOST_API bool PerformAction(IPMUnknown* component, ActionID action);

}  // namespace host

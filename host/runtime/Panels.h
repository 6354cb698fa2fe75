#pragma once
// Panels as the headless host makes and drives them: a panel boss with its
// widgets built from a panel resource, shown and hidden (which starts and
// stops the panel's observer), and the user's presses and clicks.
#include <string>

#include "host/Widgets.h"
#include "runtime/PluginResources.h"

namespace host {

// Makes the panel boss (held by the host as owner) and its widgets, hidden.
// When the panel's class carries IID_IOBSERVER, the observer is built too.
// Null with a message when the class is missing, carries no panel control
// data, or a widget's group is not a group of the panel.
HOST_API IPMUnknown* CreatePanel(const PanelDecl& decl, std::string& error);
// Hides the panel (stopping its observer) and lets go of it.
HOST_API void DestroyPanel(IPMUnknown* panel);

// Showing marks the panel and its widgets visible, then calls the
// observer's AutoAttach; hiding calls AutoDetach, then marks them hidden.
// Showing a shown panel (or hiding a hidden one) does nothing.
HOST_API void ShowPanel(IPMUnknown* panel);
HOST_API void HidePanel(IPMUnknown* panel);

// The widget with the ID anywhere in the panel (no reference), or null.
HOST_API IControlView* FindPanelWidget(const IPMUnknown* panel, WidgetID id);

// A user's press of a button: its subject notifies kTrueStateMessage under
// IID_IBOOLEANCONTROLDATA. False with a message when the widget is missing,
// not a button, hidden or disabled.
HOST_API bool PressButton(IPMUnknown* panel, WidgetID id, std::string& error);
// A user's click that leaves the check box on (or off): the state changes
// with notification. Clicking to the state it already has does nothing and
// sets *changed to false. False with a message as for PressButton.
HOST_API bool ClickCheckBox(IPMUnknown* panel, WidgetID id, bool on, std::string& error,
                            bool* changed = nullptr);

}  // namespace host

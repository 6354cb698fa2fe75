#pragma once
// The plug-in loader and what the headless host does with loaded plug-ins:
// their panels and their menu actions.
//
// Loading a plug-in (the session must be running):
//   LoadLibraryW, GetPlugIn, the plug-in's ID (its own when free, else one
//   the host picks), its resources read from the file GetResourceFile names
//   (see runtime/PluginResources.h), the boss table applied, the
//   implementations registered, every boss table binding checked against the
//   registered implementations, one boss made of each of the plug-in's boss
//   classes that carries IID_ISTARTUPSHUTDOWN and Startup called on it, the
//   action component made, the panels made (hidden) with their observers.
//   Each load is a "plugin" host event: phase "load" with "file", "plugin"
//   (ID), "implementations" (how many it registered) and "ids"; or phase
//   "error" with "file" and "message". A failed load leaves nothing behind.
// Unloading (quit): every panel hidden (observers AutoDetach), every
// service's Shutdown, then for each plug-in, newest first: its panels,
// component and services released, ForgetPlugin, FreeLibrary; phase
// "unload" events.
#include <string>
#include <vector>

#include "host/Actions.h"
#include "host/Strings.h"
#include "host/Widgets.h"

namespace host {

struct LoadedPlugin {
  PluginID id;
  PMString file;
  std::vector<ImplementationID> implementations;
  size_t panels;
  size_t actions;
};

// Loads every "*.pln" under folder and its sub-folders, in path order.
// Answers how many loaded; each failure adds a message to errors.
HOST_API int32 LoadPlugins(const PMString& folder, std::vector<std::string>* errors);
HOST_API bool LoadPlugin(const PMString& file, std::string& error);
HOST_API void UnloadPlugins();
HOST_API std::vector<LoadedPlugin> LoadedPlugins();

// Every loaded plug-in's panels.
HOST_API void ShowPanels();
HOST_API void HidePanels();
HOST_API size_t PanelCount();
// The panel holding the widget, or null.
HOST_API IPMUnknown* PanelOfWidget(WidgetID id);

// A user's press or check-box click on a widget of any loaded panel.
HOST_API bool PressWidget(WidgetID id, std::string& error);
HOST_API bool CheckWidget(WidgetID id, bool on, std::string& error, bool* changed = nullptr);

// Runs a menu action of the plug-in whose menu lists it; false with a
// message when no loaded menu has it.
HOST_API bool RunMenuAction(ActionID id, std::string& error);

struct MenuState {
  ActionID action;
  int16 state;
  std::string menuPath;
  std::string labelKey;
};
// Asks every plug-in's component for the states of its actions with custom
// enabling (the others are enabled) and posts one "menu-state" event for
// each: "action" (hex, as "0x197A06"), "enabled", "state", "enabling",
// "menu", "label" (the label's text as shown). A menu action runs whatever
// its state: the batch drives it as a shortcut would.
HOST_API std::vector<MenuState> ReportMenuStates();

}  // namespace host

#pragma once
// The resources a plug-in library carries, and the formats of the two that
// the host layer defines (the panel and the menu).
//
// The loader reads RCDATA resources of these names from the plug-in file;
// each is optional:
//   STRINGS_EN_US, STRINGS_KO_KR  string tables (host::StringTables::LoadText)
//   BOSSES                        boss table (host::ParseBossTable)
//   PANEL                         panels and their widgets (below)
//   MENU                          the action component and its actions (below)
//
// PANEL and MENU are UTF-8 text, one declaration a line; '#' outside quotes
// starts a comment; words are separated by blanks; a word with blanks is
// written in double quotes (\" and \\ inside). Numbers are hex (0x...) or
// decimal.
//
// PANEL:
//   panel    BOSS  TITLEKEY           a panel of boss class BOSS (the plug-in's
//                                     class, derived from kPanelBoss 0x0C10)
//   button   ID  LABELKEY  [in GROUP] a push button of the last panel
//   checkbox ID  LABELKEY  [in GROUP] a check box
//   label    ID  LABELKEY  [in GROUP] static text
//   group    ID  LABELKEY  [in GROUP] a group that holds widgets of its own
// Widget IDs are unique within their panel; a group comes before its widgets.
// Example:
//   panel    0x197A01 0x197a00kPanelTitleKey
//   button   0x197A04 0x197a00kConvertButtonKey
//   checkbox 0x197A05 0x197a00kScriptCheckBoxKey
//
// MENU:
//   component BOSS                     the boss class carrying the action
//                                      component (IID_IACTIONCOMPONENT)
//   action ID  MENUPATH  LABELKEY [ENABLING]
//                                      an action: where it sits in the menus
//                                      (names separated by ':'), its text, and
//                                      how it is enabled: "custom" (the
//                                      default: disabled unless the component's
//                                      UpdateMenuStates enables it) or "always"
//                                      (enabled; the component is not asked)
// Example:
//   component 0x197A00
//   action 0x197A00 "Main:Help" 0x197a00kAboutMenuKey
#include <string>
#include <vector>

#include "host/Actions.h"
#include "host/ObjectModel.h"
#include "host/Widgets.h"

namespace host {

// What the lines of the two resources declare, as read.
struct WidgetDecl {
  enum Kind { kButton, kCheckBox, kLabel, kGroup } kind;
  WidgetID id;
  std::string labelKey;
  WidgetID group;  // kInvalidWidgetID: directly on the panel
  int line;
};

struct PanelDecl {
  ClassID boss;
  std::string titleKey;
  std::vector<WidgetDecl> widgets;  // in file order
  int line;
};

struct ActionDecl {
  ActionID id;
  std::string menuPath;
  std::string labelKey;
  int line;
  bool custom;  // the component decides its state
};

struct MenuDecl {
  ClassID component = kInvalidClass;  // kInvalidClass: no menu
  std::vector<ActionDecl> actions;
};

// Each parser answers false with a message naming the line on bad input,
// and leaves out untouched then.
HOST_API bool ParsePanelResource(const std::string& text, std::vector<PanelDecl>& out,
                                 std::string& error);
HOST_API bool ParseMenuResource(const std::string& text, MenuDecl& out, std::string& error);

HOST_API const char* WidgetKindName(WidgetDecl::Kind kind);  // "button", "checkbox", ...

}  // namespace host

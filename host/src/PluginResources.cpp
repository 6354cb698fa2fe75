// The panel and menu resource formats.
#include "runtime/PluginResources.h"

#include <set>
#include <sstream>

#include "runtime/Numbers.h"
#include "runtime/QuotedWords.h"

namespace host {

using detail::ParseNumber;

namespace {

// Runs fn(lineNumber, words) for every line with words; stops at the first
// failure, with the line's number in the message.
template <class Fn>
bool ForEachLine(const char* what, const std::string& text, std::string& error, Fn fn) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  QuotedWords split;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
      line.erase(0, 3);
    std::string why;
    if (SplitQuotedWords(line, kResourceWords, split, why) &&
        (split.words.empty() || fn(number, split.words, why)))
      continue;
    error = std::string(what) + " line " + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

// Each kind of widget by the word that declares it.
struct WidgetKind {
  const char* name;
  WidgetDecl::Kind kind;
};
// Both the parser and WidgetKindName read this table, so a new kind needs one row here. The list
// of words in the parser's "unknown declaration" message is separate text and has to be extended
// too.
constexpr WidgetKind kWidgetKinds[] = {{"button", WidgetDecl::kButton},
                                       {"checkbox", WidgetDecl::kCheckBox},
                                       {"label", WidgetDecl::kLabel},
                                       {"group", WidgetDecl::kGroup}};

// A widget line "KIND ID LABELKEY [in GROUP]" of the last panel; groups
// holds the groups declared on that panel so far.
bool ParseWidgetLine(const WidgetKind& k, int line, const std::vector<std::string>& w,
                     std::vector<PanelDecl>& panels, std::set<WidgetID>& groups, std::string& why) {
  uint32 a = 0;
  // The comma form used for failures sets why and then returns false. This test must come before
  // panels.back() below, which needs at least one panel.
  if (panels.empty()) return why = "a widget before any 'panel' line", false;
  // Three words, or five with "in" as the fourth: button 7 OkKey in 3 has five and puts widget 7
  // in group 3.
  if (w.size() != 3 && !(w.size() == 5 && w[3] == "in"))
    return why = std::string("expected '") + k.name + " ID LABELKEY [in GROUP]'", false;
  if (!ParseNumber(w[1], a) || a == 0) return why = "bad widget ID '" + w[1] + "'", false;
  uint32 group = kInvalidWidgetID;
  if (w.size() == 5) {
    if (!ParseNumber(w[4], group) || group == 0) return why = "bad group ID '" + w[4] + "'", false;
    // The group must stand earlier on the same panel. As a group's own ID joins the set only at
    // the end of this function, a group cannot name itself and nesting cannot form a circle.
    if (!groups.count(group)) return why = "no group " + w[4] + " before this line", false;
  }
  // IDs are unique within one panel, across all kinds; another panel may use the same ID again.
  for (const WidgetDecl& other : panels.back().widgets)
    if (other.id == a) return why = "widget ID " + w[1] + " is given twice", false;
  panels.back().widgets.push_back(WidgetDecl{k.kind, a, w[2], group, line});
  if (k.kind == WidgetDecl::kGroup) groups.insert(a);
  return true;
}

}  // namespace

// Returns a string with static lifetime; a kind without a table row gets the general word "widget"
// and never null.
const char* WidgetKindName(WidgetDecl::Kind kind) {
  for (const WidgetKind& k : kWidgetKinds)
    if (k.kind == kind) return k.name;
  return "widget";
}

// Builds the panels in a local list and hands them over only after the last line passes, so a
// failure leaves out as it was. Text without declarations succeeds with an empty list.
bool ParsePanelResource(const std::string& text, std::vector<PanelDecl>& out, std::string& error) {
  std::vector<PanelDecl> panels;
  std::set<WidgetID> groups;  // of the current panel
  try {
    bool ok = ForEachLine("panel resource", text, error,
                          [&](int line, const std::vector<std::string>& w, std::string& why) {
                            uint32 a = 0;
                            if (w[0] == "panel") {
                              if (w.size() != 3)
                                return why = "expected 'panel BOSS TITLEKEY'", false;
                              if (!ParseNumber(w[1], a) || a == 0)
                                return why = "bad boss class ID '" + w[1] + "'", false;
                              panels.push_back(PanelDecl{a, w[2], {}, line});
                              // Without this, a widget could be put in a group of the previous
                              // panel.
                              groups.clear();
                              return true;
                            }
                            // The comparison is exact, so "Button" is not a button.
                            for (const WidgetKind& k : kWidgetKinds)
                              if (w[0] == k.name)
                                return ParseWidgetLine(k, line, w, panels, groups, why);
                            why = "unknown declaration '" + w[0] +
                                  "' (expected panel, button, checkbox, label or group)";
                            return false;
                          });
    if (!ok) return false;
  } catch (...) {
    error = "panel resource: out of memory";
    return false;
  }
  // Swapping allocates nothing, so it can stand outside the try block.
  out.swap(panels);
  return true;
}

// Collects into a local menu in one pass. The component line may stand before or after the
// actions, so whether it exists can be checked only after the last line.
bool ParseMenuResource(const std::string& text, MenuDecl& out, std::string& error) {
  MenuDecl menu;
  try {
    bool ok = ForEachLine(
        "menu resource", text, error,
        [&](int line, const std::vector<std::string>& w, std::string& why) {
          uint32 a = 0;
          if (w[0] == "component") {
            if (w.size() != 2) return why = "expected 'component BOSS'", false;
            // kInvalidClass doubles as the mark for "no component line yet".
            if (menu.component != kInvalidClass) return why = "the component is given twice", false;
            if (!ParseNumber(w[1], a) || a == 0)
              return why = "bad boss class ID '" + w[1] + "'", false;
            menu.component = a;
            return true;
          }
          if (w[0] == "action") {
            if (w.size() != 4 && w.size() != 5)
              return why = "expected 'action ID MENUPATH LABELKEY [custom|always]'", false;
            if (w.size() == 5 && w[4] != "custom" && w[4] != "always")
              return why = "enabling is 'custom' or 'always', not '" + w[4] + "'", false;
            if (!ParseNumber(w[1], a) || a == 0) return why = "bad action ID '" + w[1] + "'", false;
            // Action IDs are unique in the whole resource, since one resource describes one menu.
            for (const ActionDecl& other : menu.actions)
              if (other.id == a) return why = "action ID " + w[1] + " is given twice", false;
            if (w[2].empty()) return why = "the menu path is empty", false;
            // The last field is true for custom enabling, which is also the default: four words or
            // a fifth word "custom" give true, "always" gives false.
            menu.actions.push_back(
                ActionDecl{a, w[2], w[3], line, w.size() == 4 || w[4] == "custom"});
            return true;
          }
          why = "unknown declaration '" + w[0] + "' (expected component or action)";
          return false;
        });
    if (!ok) return false;
    // A resource with neither actions nor a component passes, and so does a component without
    // actions.
    if (!menu.actions.empty() && menu.component == kInvalidClass) {
      error = "menu resource: actions without a 'component BOSS' line";
      return false;
    }
  } catch (...) {
    error = "menu resource: out of memory";
    return false;
  }
  out = menu;
  return true;
}

}  // namespace host

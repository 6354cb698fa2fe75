// The panel and menu resource formats: what a plug-in writes, and the
// messages that name the bad line.
#include <gtest/gtest.h>

#include "runtime/PluginResources.h"

namespace {

TEST(PluginResources, PanelListsWidgetsWithKindsLabelsAndGroups) {
  std::vector<host::PanelDecl> panels;
  std::string error;
  // The text opens with a UTF-8 byte order mark and one line ends in CR LF. Neither may end up in
  // a word or upset the count of lines.
  ASSERT_TRUE(
      host::ParsePanelResource("\xEF\xBB\xBF# a comment\n"
                               "panel 0x197A01 TitleKey\n"
                               "button 0x197A04 \"Convert Key\"   # trailing comment\n"
                               "group 10 GroupKey\n"
                               "checkbox 0x197A05 BoxKey in 10\r\n"
                               "panel 0x197A09 OtherKey\n"
                               "label 0x197A04 \"say \\\"hi\\\"\"\n",
                               panels, error))
      << error;
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0].boss, 0x197A01u);
  EXPECT_EQ(panels[0].titleKey, "TitleKey");
  // The group line counts as a widget of its own: button, group and checkbox make three, which
  // puts the checkbox at index 2.
  ASSERT_EQ(panels[0].widgets.size(), 3u);
  EXPECT_EQ(panels[0].widgets[0].kind, host::WidgetDecl::kButton);
  EXPECT_EQ(panels[0].widgets[0].labelKey, "Convert Key");
  EXPECT_EQ(panels[0].widgets[0].line, 3);
  EXPECT_EQ(panels[0].widgets[2].kind, host::WidgetDecl::kCheckBox);
  // The number after "in" must name a group declared on an earlier line of the panel, here "group
  // 10".
  EXPECT_EQ(panels[0].widgets[2].group, 10u);
  // The same widget ID may appear on another panel.
  EXPECT_EQ(panels[1].widgets[0].labelKey, "say \"hi\"");
}

TEST(PluginResources, BadPanelLinesAreNamedAndLeaveTheOutputAlone) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"button 1 Key\n", "panel resource line 1: a widget before any 'panel' line"},
      {"panel 0x10 Key\nslider 2 Key\n", "panel resource line 2: unknown declaration 'slider'"},
      {"panel 0x10\n", "panel resource line 1: expected 'panel BOSS TITLEKEY'"},
      {"panel zero Key\n", "panel resource line 1: bad boss class ID 'zero'"},
      {"panel 0x10 K\nbutton 0 Key\n", "panel resource line 2: bad widget ID '0'"},
      {"panel 0x10 K\nbutton 2 Key in 7\n", "panel resource line 2: no group 7 before this line"},
      {"panel 0x10 K\nbutton 2 Key\ncheckbox 2 Key\n",
       "panel resource line 3: widget ID 2 is given twice"},
      {"panel 0x10 K\nbutton 2 \"Key\n", "panel resource line 2: a quoted word is not closed"},
      {"panel 0x10 K\nbutton 2 Key extra\n",
       "panel resource line 2: expected 'button ID LABELKEY [in GROUP]'"},
  };
  for (const Case& c : cases) {
    // Starts with one default entry, which must still be alone there afterwards: the parser may
    // fill the output only when the whole text is good.
    std::vector<host::PanelDecl> panels(1);
    std::string error;
    EXPECT_FALSE(host::ParsePanelResource(c.text, panels, error)) << c.text;
    // Position 0 means the error has to begin with the expected text, though more may follow it.
    EXPECT_EQ(error.find(c.error), 0u) << error;
    EXPECT_EQ(panels.size(), 1u);
  }
}

TEST(PluginResources, MenuNamesItsComponentAndActions) {
  host::MenuDecl menu;
  std::string error;
  ASSERT_TRUE(
      host::ParseMenuResource("component 0x197A00\n"
                              "action 0x197A00 \"Main:Help\" AboutKey\n"
                              "action 0x197A06 \"Main:Kelvo Transform\" Script1Key\n"
                              "action 0x197A03 \"Main:Kelvo Transform\" AboutKey always\n",
                              menu, error))
      << error;
  EXPECT_EQ(menu.component, 0x197A00u);
  ASSERT_EQ(menu.actions.size(), 3u);
  // An action is custom when nothing follows its label key, and the word "always" turns that off.
  EXPECT_TRUE(menu.actions[1].custom);
  EXPECT_FALSE(menu.actions[2].custom);
  EXPECT_EQ(menu.actions[1].menuPath, "Main:Kelvo Transform");
  EXPECT_EQ(menu.actions[1].labelKey, "Script1Key");
  // A text without declarations is valid and replaces what the menu held, so the component drops
  // from 0x197A00 to 0.
  EXPECT_TRUE(host::ParseMenuResource("# nothing\n", menu, error));
  EXPECT_EQ(menu.component, 0u);

  // The first message names no line, since a component that is absent concerns the resource as a
  // whole.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"action 1 Main Key\n", "menu resource: actions without a 'component BOSS' line"},
      {"component 1\ncomponent 2\n", "menu resource line 2: the component is given twice"},
      {"component 1\naction 1 Main Key\naction 1 Main Key\n",
       "menu resource line 3: action ID 1 is given twice"},
      {"component 1\naction 1 \"\" Key\n", "menu resource line 2: the menu path is empty"},
      {"component 1\naction 1 Main\n",
       "menu resource line 2: expected 'action ID MENUPATH LABELKEY [custom|always]'"},
      {"component 1\naction 1 Main Key sometimes\n",
       "menu resource line 2: enabling is 'custom' or 'always', not 'sometimes'"},
      {"component 1\nmenu 1\n",
       "menu resource line 2: unknown declaration 'menu' (expected component or action)"},
      {"component -1\n", "menu resource line 1: bad boss class ID '-1'"},
  };
  for (const Case& c : cases) {
    host::MenuDecl kept;
    // A marker value: a failed parse must leave the caller's menu as it was.
    kept.component = 7;
    EXPECT_FALSE(host::ParseMenuResource(c.text, kept, error)) << c.text;
    // The whole message must match here, unlike in the panel cases. The same string serves every
    // case, so the parser has to replace old text, not append to it.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(kept.component, 7u);
  }
}

}  // namespace

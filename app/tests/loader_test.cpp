// The plug-in loader over real libraries: the test plug-in found under a
// Plug-Ins folder, registered, started, driven and unloaded without a trace;
// broken libraries refused with a message that names them.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/PluginLoader.h"
#include "runtime/StringTables.h"
#include "testsupport/Files.h"

namespace {

// Holds the alerts since SetUp cleared the record, in the order they were posted, so comparing
// whole lists also checks the order.
std::vector<std::string> AlertTexts() {
  std::vector<std::string> texts;
  for (const host::HostEvent& e : host::EventRecord::Instance().OfKind("alert"))
    texts.push_back(e.GetString("text"));
  return texts;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host::StartSession(), kSuccess);
    // The record outlives a single test, so events of earlier tests and of the session's start are
    // dropped before a test counts its own.
    host::EventRecord::Instance().Clear();
    host::HostSettings::Instance().SetLocale("en_US");
  }
  void TearDown() override {
    // Also runs after a test that has already unloaded, so a second call has to be harmless. The
    // references are checked last, when plug-ins and session have let go of theirs.
    host::UnloadPlugins();
    host::EndSession();
    EXPECT_EQ(host::DescribeHeldReferences(), "");
  }
  // Copies a built library into the folder under a name of its own.
  std::wstring Install(const wchar_t* from, const std::wstring& relative) {
    std::wstring to = fApp / relative;
    testsupport::MakeFolders(to.substr(0, to.rfind(L'\\')));
    // FALSE lets the copy replace an existing file. EXPECT is used because ASSERT would need a
    // function that returns void.
    EXPECT_TRUE(CopyFileW(from, to.c_str(), FALSE)) << GetLastError();
    return to;
  }
  // Destroyed after TearDown, when the libraries copied into it are no longer loaded; Windows does
  // not delete a library file that is in use.
  testsupport::TempFolder fApp;
};

TEST_F(LoaderTest, FindsRegistersStartsAndUnloadsWithoutATrace) {
  // The Hangul subfolder checks two things at once: that the search goes below Plug-Ins, and that
  // a name outside ASCII survives up to the loaded path.
  std::wstring file = Install(TEST_PLUGIN_FILE, L"Plug-Ins\\Test \uD55C\\Test.pln");
  Install(TEST_PLUGIN_FILE, L"Plug-Ins\\Test \uD55C\\Test.txt");  // not a plug-in file name
  std::vector<std::string> errors;
  // The .txt copy is the same library, so trying to load it would end in a clash and an entry in
  // errors; one plug-in and no errors show that it was passed over.
  ASSERT_EQ(host::LoadPlugins(PMString(fApp / L"Plug-Ins"), &errors), 1);
  EXPECT_TRUE(errors.empty());

  auto loaded = host::LoadedPlugins();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, 0x7E2000u);
  EXPECT_EQ(loaded[0].file.GetWString(), file);
  EXPECT_EQ(loaded[0].implementations,
            (std::vector<ImplementationID>{0x7E2010, 0x7E2011, 0x7E2012}));
  EXPECT_EQ(loaded[0].panels, 1u);
  EXPECT_EQ(loaded[0].actions, 6u);
  EXPECT_TRUE(host::IsClassDefined(0x7E2000));
  EXPECT_EQ(AlertTexts(), (std::vector<std::string>{"service started"}));
  PMString about;
  // The session runs in en_US, so finding this text shows that the plug-in's Korean table was
  // registered as well.
  EXPECT_TRUE(host::StringTables::Instance().Lookup("ko_KR", PMString("TestAboutKey"), about));
  EXPECT_EQ(about.GetWString(), L"\uD14C\uC2A4\uD2B8 \uD50C\uB7EC\uADF8\uC778 \uC815\uBCF4");

  host::ShowPanels();
  std::string error;
  EXPECT_TRUE(host::CheckWidget(0x7E2005, true, error)) << error;
  EXPECT_TRUE(host::PressWidget(0x7E2006, error)) << error;
  EXPECT_FALSE(host::PressWidget(0x7E2999, error));
  EXPECT_EQ(error, "no panel has a widget 0x7E2999");
  EXPECT_TRUE(host::RunMenuAction(0x7E2100, error)) << error;
  EXPECT_FALSE(host::RunMenuAction(0x7E2999, error));
  auto states = host::ReportMenuStates();
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0].state, kEnabledAction);
  EXPECT_EQ(states[1].state, kDisabled_Unselected);

  // GetModuleHandleW adds no reference, so this look does not itself keep the library loaded past
  // UnloadPlugins.
  HMODULE module = GetModuleHandleW(file.c_str());
  EXPECT_TRUE(module);
  host::UnloadPlugins();
  // The last two alerts come from UnloadPlugins: the panel must be detached while its service
  // still runs, and the service stops afterwards.
  EXPECT_EQ(AlertTexts(), (std::vector<std::string>{
                              "service started", "panel attached", "checked on", "inner pressed",
                              "About the test plug-in", "panel detached", "service stopped"}));
  EXPECT_FALSE(GetModuleHandleW(file.c_str()));
  EXPECT_FALSE(host::IsClassDefined(0x7E2000));
  EXPECT_FALSE(host::IsImplementationRegistered(0x7E2010));
  EXPECT_TRUE(host::LoadedPlugins().empty());
  EXPECT_EQ(host::EventRecord::Instance().OfKind("plugin").back().GetString("phase"), "unload");
}

TEST_F(LoaderTest, ASecondCopyOfALoadedPlugInIsRefusedAndTheFirstStays) {
  Install(TEST_PLUGIN_FILE, L"Plug-Ins\\A\\Test.pln");
  Install(TEST_PLUGIN_FILE, L"Plug-Ins\\B\\Test.pln");
  std::vector<std::string> errors;
  // The second copy's menu, classes and implementations clash with the
  // first's, so it is refused and leaves the first intact.
  EXPECT_EQ(host::LoadPlugins(PMString(fApp / L"Plug-Ins"), &errors), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("belongs to another plug-in"), std::string::npos) << errors[0];
  ASSERT_EQ(host::LoadedPlugins().size(), 1u);
  // Both copies use the same IDs, so a clean-up that removed the refused copy's registrations by
  // ID alone would fail here.
  EXPECT_TRUE(host::IsImplementationRegistered(0x7E2010));
}

TEST_F(LoaderTest, BrokenLibrariesAreRefusedByNameAndLeaveNothingBehind) {
  struct Case {
    std::wstring file;
    std::string says;
  } cases[] = {
      {Install(BAD_PANEL_FILE, L"Plug-Ins\\BadPanel.pln"),
       "panel resource line 2: unknown declaration 'slider'"},
      {Install(NO_ENTRY_FILE, L"Plug-Ins\\NoEntry.pln"), "does not export GetPlugIn"},
      {fApp / L"Plug-Ins\\Missing.pln", "cannot load the library"},
  };
  // An empty file with a plug-in's name. It is tested apart from the cases because only its
  // refusal is checked, not its message.
  testsupport::WriteFile(fApp / L"Plug-Ins\\Text.pln", "");
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(host::LoadPlugin(PMString(c.file), error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // Position 0 means that the message begins with the full path of the refused file.
    EXPECT_EQ(error.find(PMString(c.file).GetUtf8String()), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(host::LoadPlugin(PMString(fApp / L"Plug-Ins\\Text.pln"), error));
  EXPECT_TRUE(host::LoadedPlugins().empty());
  EXPECT_FALSE(host::IsClassDefined(0x7E2000));
  EXPECT_FALSE(host::IsImplementationRegistered(0x7E2010));
  // A library refused for its panel resource must not stay loaded in the process.
  EXPECT_FALSE(GetModuleHandleW(cases[0].file.c_str()));
  auto events = host::EventRecord::Instance().OfKind("plugin");
  // Three cases and the empty file: each refusal posts exactly one event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].GetString("phase"), "error");
  EXPECT_EQ(events[0].GetString("message").find(PMString(cases[0].file).GetUtf8String()), 0u);
}

}  // namespace

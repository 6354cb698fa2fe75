// The plug-in shell: the real Kelvo.pln as the host loads it (its one export,
// its implementation list, its resources) and the action component against
// the host's own state lists.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/Actions.h"
#include "host/PlugIn.h"
#include "host/Selection.h"
#include "plugin/KelvoActionComponent.h"
#include "base/KelvoID.h"
#include "base/KelvoMessages.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/PluginResources.h"
#include "runtime/StringTables.h"

namespace {

// The implementation IDs below are this number shifted left by eight bits plus an index: 0x197A03
// is (0x197A << 8) + 3.
constexpr PluginID kPlugin = 0x197A;

// A null module means the running executable. Cutting after the last backslash keeps the
// separator, so "C:\out\test.exe" with "Kelvo.pln" gives "C:\out\Kelvo.pln".
std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// Loads the library for each test and asks it for its plug-in object through the export, as a host
// would. The object is a static inside the library, so plugIn must not be deleted, nor used once
// TearDown has released the library.
class LoadedPlugIn : public ::testing::Test {
 protected:
  void SetUp() override {
    path = BesideThisProgram(L"Kelvo.pln");
    library = LoadLibraryW(path.c_str());
    ASSERT_TRUE(library) << "cannot load Kelvo.pln, error " << GetLastError();
    // The cast goes through void* because GetProcAddress returns a general function pointer type,
    // and some compilers warn when that is cast directly to another signature.
    auto get = reinterpret_cast<GetPlugInFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, kGetPlugInName)));
    ASSERT_TRUE(get);
    plugIn = get();
    ASSERT_TRUE(plugIn);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when library may still be null.
    if (library) FreeLibrary(library);
  }

  std::string Resource(const wchar_t* name) {
    // A missing resource gives an empty string, which leaves it to the calling test to fail. The
    // bytes are copied because LockResource points into the loaded image, which goes away with the
    // library.
    HRSRC found = FindResourceW(library, name, RT_RCDATA);
    if (!found) return std::string();
    HGLOBAL loaded = LoadResource(library, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes ? std::string(bytes, SizeofResource(library, found)) : std::string();
  }

  std::wstring path;
  HMODULE library = nullptr;
  PlugIn* plugIn = nullptr;
};

TEST_F(LoadedPlugIn, ExportsGetPlugInAndNothingElse) {
  // The export directory of the loaded image, read as the loader reads it.
  const BYTE* image = reinterpret_cast<const BYTE*>(library);
  // Addresses in the headers are offsets from the image's base, so each one is added to image
  // before use. The path runs from the DOS header through e_lfanew to the NT headers, then to the
  // export directory.
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(dir.VirtualAddress, 0u);
  const IMAGE_EXPORT_DIRECTORY* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + dir.VirtualAddress);
  const DWORD* names = reinterpret_cast<const DWORD*>(image + exports->AddressOfNames);
  std::vector<std::string> exported;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    exported.push_back(reinterpret_cast<const char*>(image + names[i]));
  EXPECT_EQ(exported, std::vector<std::string>{"GetPlugIn"});
  // A function exported by ordinal alone has no entry among the names, so the function count is
  // checked as well.
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
}

// DllMain wrote this path into the plug-in object's buffer while the library loaded. The
// comparison ignores case, as Windows file names do.
TEST_F(LoadedPlugIn, ItsResourceFileIsItsOwnLibrary) {
  EXPECT_EQ(_wcsicmp(plugIn->GetResourceFile(), path.c_str()), 0)
      << PMString(plugIn->GetResourceFile()).GetUtf8String();
}

TEST_F(LoadedPlugIn, OffersItsSixImplementations) {
  // The order matters here: entries are compared index by index with the table in KelvoPlugIn.cpp,
  // so adding or moving an entry there means changing this list and the count of 6.
  const ImplementationID expected[] = {kKelvoActionComponentImpl, kKelvoSuiteASBImpl,
                                       kKelvoSuiteLayoutCSBImpl,  kKelvoSuiteTextCSBImpl,
                                       kKelvoStartupShutdownImpl, kMainPanelSelectionObserverImpl};
  ASSERT_EQ(plugIn->GetImplementationCount(), 6);
  const ImplementationEntry* list = plugIn->GetImplementationList();
  for (int32 i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].id, expected[i]);
    // ASSERT rather than EXPECT, because size and create are called next and a null pointer would
    // crash the test program.
    ASSERT_TRUE(list[i].create && list[i].destroy && list[i].size);
    EXPECT_GT(list[i].size(), 0u);
    EXPECT_EQ(list[i].create(nullptr, nullptr), nullptr);  // no memory, no object
    EXPECT_EQ(list[i].reserved1, 0);
    EXPECT_EQ(list[i].reserved2, 0);
    EXPECT_EQ(list[i].reserved3, 0);
  }
}

TEST_F(LoadedPlugIn, RegistersWithTheSessionsObjectModelOnly) {
  plugIn->SetPluginID(kPlugin);
  // Registration without a session must fail and leave nothing behind; the same call on the same
  // object must then succeed once a session exists.
  EXPECT_EQ(plugIn->RegisterImplementations(), kFailure);  // no session yet
  EXPECT_TRUE(host::ImplementationsOf(kPlugin).empty());

  ASSERT_EQ(host::StartSession(), kSuccess);
  EXPECT_EQ(plugIn->RegisterImplementations(), kSuccess);
  std::vector<ImplementationID> registered = host::ImplementationsOf(kPlugin);
  // The IDs are written as numbers, so renumbering a constant in base/KelvoID.h fails here, while
  // the test above would follow the change. Sets are compared, so the order of registration does
  // not matter.
  EXPECT_EQ(
      std::set<ImplementationID>(registered.begin(), registered.end()),
      (std::set<ImplementationID>{0x197A00, 0x197A01, 0x197A02, 0x197A03, 0x197A06, 0x197A07}));
  EXPECT_EQ(host::DescribeHeldReferences(), "");  // the object model was released
  host::ForgetPlugin(kPlugin);
  host::EndSession();
}

TEST_F(LoadedPlugIn, CarriesItsBossTablePanelAndMenu) {
  std::string error;
  std::vector<host::BossTableEntry> bosses;
  ASSERT_TRUE(host::ParseBossTable(Resource(L"BOSSES"), bosses, error)) << error;
  // A set, because the same implementation may appear on more than one line of the boss table. The
  // numbers must be the ones the library registers, as checked in the test above.
  std::set<uint32> impls;
  for (const host::BossTableEntry& e : bosses)
    if (e.kind == host::BossTableEntry::kImpl) impls.insert(e.impl);
  EXPECT_EQ(impls, (std::set<uint32>{0x197A00, 0x197A01, 0x197A02, 0x197A03, 0x197A06, 0x197A07}));

  std::vector<host::PanelDecl> panels;
  ASSERT_TRUE(host::ParsePanelResource(Resource(L"PANEL"), panels, error)) << error;
  ASSERT_EQ(panels.size(), 1u);
  std::vector<std::string> widgets;
  // Each widget becomes its kind and its ID less kKelvoPrefix, such as "button 4". The vector
  // keeps the panel's own order, so moving a widget in the resource fails the comparison below.
  for (const host::WidgetDecl& w : panels[0].widgets)
    widgets.push_back(std::string(host::WidgetKindName(w.kind)) + " " +
                      std::to_string(w.id - kKelvoPrefix));
  EXPECT_EQ(widgets, (std::vector<std::string>{"button 4", "button 2", "button 3", "checkbox 5",
                                               "button 6"}));

  host::MenuDecl menu;
  ASSERT_TRUE(host::ParseMenuResource(Resource(L"MENU"), menu, error)) << error;
  // The component ID the menu names must be that of the action component, or its actions would not
  // lead to PerformMenuAction.
  EXPECT_EQ(menu.component, 0x197A00u);
  std::vector<ActionID> actions;
  for (const host::ActionDecl& a : menu.actions) actions.push_back(a.id);
  EXPECT_EQ(actions, (std::vector<ActionID>{kKelvoAboutActionID, kKelvoAbout2ActionID,
                                            kKelvoRunScript1ActionID, kKelvoRunScript2ActionID}));
}

TEST_F(LoadedPlugIn, EveryKeyItShowsHasATextInBothStringTables) {
  std::string error;
  std::vector<host::PanelDecl> panels;
  host::MenuDecl menu;
  ASSERT_TRUE(host::ParsePanelResource(Resource(L"PANEL"), panels, error)) << error;
  ASSERT_TRUE(host::ParseMenuResource(Resource(L"MENU"), menu, error)) << error;
  // The keys come from four places: the list in the code, the panel's title, its widgets' labels
  // and the menu's action labels. A new label in a resource is thus checked without touching this
  // test.
  std::vector<std::string> keys(std::begin(kKelvoStringKeys), std::end(kKelvoStringKeys));
  // at(0) throws when the resource declared no panel, which fails the test before panels[0] is
  // used on the next line.
  keys.push_back(panels.at(0).titleKey);
  for (const host::WidgetDecl& w : panels[0].widgets) keys.push_back(w.labelKey);
  for (const host::ActionDecl& a : menu.actions) keys.push_back(a.labelKey);

  host::StringTables& tables = host::StringTables::Instance();
  // The tables are one instance shared by the tests of this program, so they are emptied before
  // loading and again at the end.
  tables.Clear();
  for (const auto& table :
       {std::make_pair("en_US", L"STRINGS_EN_US"), std::make_pair("ko_KR", L"STRINGS_KO_KR")}) {
    std::string text = Resource(table.second);
    ASSERT_TRUE(tables.LoadText(table.first, text.data(), text.size(), &error)) << error;
    for (const std::string& key : keys) {
      PMString shown;
      EXPECT_TRUE(tables.Lookup(table.first, PMString(key.c_str()), shown))
          << table.first << " " << key;
      EXPECT_FALSE(shown.IsEmpty()) << key;
    }
  }
  // The Korean table really is Korean: its About text differs from the
  // English one, both name the product's version, and the completion
  // message reads as written.
  PMString en, ko, done;
  tables.Lookup("en_US", PMString(kKelvoAboutBoxStringKey), en);
  tables.Lookup("ko_KR", PMString(kKelvoAboutBoxStringKey), ko);
  EXPECT_NE(en, ko);
  EXPECT_TRUE(en.Contains("Kelvo Transform 1.0.0"));
  EXPECT_TRUE(ko.Contains("Kelvo Transform 1.0.0"));
  tables.Lookup("ko_KR", PMString(kCompleteConversionKey), done);
  EXPECT_EQ(done.GetWString(), L"\uBCC0\uD658\uC774 \uC644\uB8CC\uB418\uC5C8\uC2B5\uB2C8\uB2E4.");
  tables.Clear();
}

// The messages the plug-in shows without a string table are CP949 bytes:
// they read as Korean under the Korean code page.
TEST(PlugInMessages, KoreanMessagesAreCodePage949) {
  EXPECT_EQ(PMString(kKelvoSelectFrameMessage, -1).GetWString(),
            L"\uD504\uB808\uC784\uC744 \uC120\uD0DD\uD558\uC138\uC694!");
  PMString notText(kKelvoNotTextFrameMessage, -1);
  EXPECT_EQ(notText[notText.CharCount() - 2], L'!');
  EXPECT_EQ(notText[notText.CharCount() - 1], L')');
  // A round trip: the bytes become characters and then bytes again. A byte sequence the code page
  // could not map would come back changed.
  EXPECT_EQ(PMString(kKelvoScriptNotFoundMessage, -1).GetPlatformString(),
            kKelvoScriptNotFoundMessage);
}

// The action component on a boss of its own, as the host makes it.
class ActionComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order counts: a session first, then the boss table and the class registered for its
    // implementation, and after these NewBoss, which needs them to make the component.
    ASSERT_EQ(host::StartSession(), kSuccess);
    std::string error;
    ASSERT_TRUE(host::LoadBossTable(kPlugin,
                                    "class 0x197A00 0 kKelvoActionComponentBoss\n"
                                    "impl 0x197A00 0x0C01 0x197A00\n",
                                    error))
        << error;
    ASSERT_EQ(
        host::RegisterImplementation(
            kPlugin, ImplementationFactory<KelvoActionComponent>::Entry(kKelvoActionComponentImpl)),
        kSuccess);
    component.reset(static_cast<IActionComponent*>(host::NewBoss(0x197A00, IID_IACTIONCOMPONENT)));
    ASSERT_TRUE(component);
    list.reset(
        static_cast<IActionStateList*>(host::NewBoss(kActionStateListBoss, IID_IACTIONSTATELIST)));
    ASSERT_TRUE(list);
    // Cleared last, so that the tests count just the events they cause themselves.
    host::EventRecord::Instance().Clear();
  }
  void TearDown() override {
    // Both references must be let go before the check for held ones, and before the plug-in is
    // forgotten and the session ends.
    component.reset();
    list.reset();
    EXPECT_EQ(host::DescribeHeldReferences(), "");
    host::ForgetPlugin(kPlugin);
    host::EndSession();
    host::EventRecord::Instance().Clear();
  }

  std::vector<int16> States() const {
    std::vector<int16> states;
    for (int32 i = 0; i < list->Length(); ++i) states.push_back(list->GetNthActionState(i));
    return states;
  }

  InterfacePtr<IActionComponent> component;
  InterfacePtr<IActionStateList> list;
};

TEST_F(ActionComponentTest, EnablesTheScriptActionsAndLeavesEveryOtherStateAsGiven) {
  list->AddAction(kKelvoAboutActionID, kDisabled_Unselected);
  list->AddAction(kKelvoRunScript1ActionID, kDisabled_Unselected);
  list->AddAction(0x123456, kEnabledAction | kSelectedAction);  // another component's action
  list->AddAction(kKelvoAbout2ActionID, kSelectedAction);
  list->AddAction(kKelvoRunScript2ActionID, kDisabled_Unselected);
  component->UpdateMenuStates(GetActiveContext(), list, kInvalidMousePoint, nullptr);
  // Indexes 1 and 4, the script actions, go from disabled to enabled. Indexes 0, 2 and 3 keep
  // their states, including the selected bit of the last two.
  EXPECT_EQ(States(), (std::vector<int16>{kDisabled_Unselected, kEnabledAction,
                                          kEnabledAction | kSelectedAction, kSelectedAction,
                                          kEnabledAction}));
}

TEST_F(ActionComponentTest, WithoutAContextOrAListNothingChanges) {
  list->AddAction(kKelvoRunScript1ActionID, kDisabled_Unselected);
  component->UpdateMenuStates(nullptr, list, kInvalidMousePoint, nullptr);
  // With a context this entry would become enabled, so the unchanged state shows that the early
  // return was taken.
  EXPECT_EQ(States(), std::vector<int16>{kDisabled_Unselected});
  component->UpdateMenuStates(GetActiveContext(), nullptr, kInvalidMousePoint,
                              nullptr);  // does not crash
}

TEST_F(ActionComponentTest, AnEmptyListStaysEmpty) {
  component->UpdateMenuStates(GetActiveContext(), list, kInvalidMousePoint, nullptr);
  EXPECT_EQ(list->Length(), 0);
}

TEST_F(ActionComponentTest, ActionsOutsideItsTableDoNothing) {
  // 0x197A01 and 0x197A02 are implementation IDs of this same plug-in and must not pass for
  // actions. The record is not cleared between rounds, so one ID that causes an event makes the
  // later rounds fail too.
  for (ActionID unknown : {0x197A01u, 0x197A02u, 0x197A04u, 0x197A05u, 0x197A08u, 0x197AFFu, 0u}) {
    component->PerformMenuAction(GetActiveContext(), unknown, kInvalidMousePoint, nullptr);
    EXPECT_EQ(host::EventRecord::Instance().Count(), 0u) << std::hex << unknown;
  }
}

TEST_F(ActionComponentTest, BothAboutActionsShowTheAboutKeyInOneButtonAlert) {
  host::StringTables::Instance().Clear();  // without a table the key itself is shown
  component->PerformMenuAction(GetActiveContext(), kKelvoAboutActionID, kInvalidMousePoint,
                               nullptr);
  component->PerformMenuAction(GetActiveContext(), kKelvoAbout2ActionID, kInvalidMousePoint,
                               nullptr);
  std::vector<host::HostEvent> alerts = host::EventRecord::Instance().OfKind("alert");
  ASSERT_EQ(alerts.size(), 2u);
  // Both alerts must be alike, since the two About IDs share one case in PerformMenuAction. The
  // buttons array holds one element because DoAbout passes empty strings for the other two.
  for (const host::HostEvent& a : alerts) {
    EXPECT_EQ(a.GetString("text"), kKelvoAboutBoxStringKey);
    EXPECT_EQ(a.GetInteger("default"), 1);
    EXPECT_EQ(a.GetInteger("icon"), 1);
    const host::EventValue* buttons = a.Find("buttons");
    ASSERT_TRUE(buttons);
    ASSERT_EQ(buttons->AsArray().size(), 1u);
    EXPECT_EQ(buttons->AsArray()[0].AsString(), "OK");
  }
}

}  // namespace

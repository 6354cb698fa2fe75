// Finds, loads and unloads plug-in libraries, and drives their panels and
// menus for the headless host.
#include "runtime/PluginLoader.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <memory>

#include "runtime/Numbers.h"
#include "host/Documents.h"
#include "host/PlugIn.h"
#include "host/UniqueHandle.h"
#include "runtime/Events.h"
#include "runtime/Menus.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/Panels.h"
#include "runtime/PluginResources.h"
#include "runtime/StringTables.h"

namespace host {

using detail::Hex;

namespace {

// The started flag records that a Shutdown is still owed.
struct Service {
  IPMUnknown* boss;  // held as owner
  bool started;
};

using UniqueModule = UniqueHandle<HMODULE, &FreeLibrary>;

// The module comes first so that it is destroyed last. The object and the function pointers in the
// plug-in's instances lead into that library and are useless once it is unloaded.
struct Plugin {
  UniqueModule module;
  PlugIn* object = nullptr;
  PluginID id = kInvalidPlugin;
  PMString file;
  std::vector<ImplementationID> implementations;
  std::vector<Service> services;
  IPMUnknown* component = nullptr;  // held as owner
  MenuDecl menu;
  std::vector<IPMUnknown*> panels;  // held as owner
};

// Kept in load order. The list is allocated and not deleted, so the end of the process does not
// unload libraries from a static destructor.
std::vector<std::unique_ptr<Plugin>>& Loaded() {
  static auto* loaded = new std::vector<std::unique_ptr<Plugin>>;
  return *loaded;
}

// p is null when a load failed, and the event then carries only the file and the message.
// Exceptions stop here, so trouble with reporting cannot undo a load or an unload.
void PostPluginEvent(const char* phase, const PMString& file, const Plugin* p,
                     const std::string& message) {
  try {
    HostEvent event("plugin");
    event.Set("phase", phase).Set("file", file);
    if (p) {
      std::vector<EventValue> ids;
      for (ImplementationID i : p->implementations) ids.push_back(Hex(i));
      event.Set("plugin", Hex(p->id))
          .Set("implementations", static_cast<int64>(p->implementations.size()))
          .Set("ids", EventValue::Array(ids));
    }
    if (!message.empty()) event.Set("message", message);
    EventRecord::Instance().Post(event);
  } catch (...) {
  }
}

// Shuts the started services down, the last started first.
void ShutDownServices(Plugin& p) {
  for (size_t i = p.services.size(); i-- > 0;) {
    Service& s = p.services[i];
    if (!s.started) continue;
    if (auto* service =
            static_cast<IStartupShutdownService*>(PeekInterface(s.boss, IID_ISTARTUPSHUTDOWN))) {
      // One failing service must not keep the others from being shut down.
      try {
        service->Shutdown();
      } catch (...) {
      }
    }
    // Cleared so that Shutdown runs once: UnloadPlugins goes through all plug-ins first, and
    // TearDown comes here again for each.
    s.started = false;
  }
}

// Shuts the services down, lets go of everything the host made for the
// plug-in, forgets its registrations and unloads it.
void TearDown(Plugin& p) {
  // Panels are hidden while the services still run and destroyed after they stop. Each step passes
  // over what was not made, so this also serves a load that failed halfway.
  for (IPMUnknown* panel : p.panels) HidePanel(panel);
  ShutDownServices(p);
  for (size_t i = p.panels.size(); i-- > 0;) DestroyPanel(p.panels[i]);
  p.panels.clear();
  if (p.component) ReleaseOwned(p.component);
  p.component = nullptr;
  for (size_t i = p.services.size(); i-- > 0;) ReleaseOwned(p.services[i].boss);
  p.services.clear();
  // The ID is set only once the boss table has been applied, so an earlier failure has nothing to
  // forget. This must come before the module is released, since it runs the plug-in's destructors.
  if (p.id != kInvalidPlugin) ForgetPlugin(p.id);
  p.module.Reset();
  p.object = nullptr;
}

// Compares full paths with slashes turned one way and letters in lower case, so C:/Plug/A.pln and
// c:\plug\a.pln are the same file.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  auto full = [](const std::wstring& path) {
    std::wstring out = FullPath(path);
    for (wchar_t& c : out) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    return out;
  };
  return full(a) == full(b);
}

// The resources of one module, by name; absent resources read as not found.
class Resources {
 public:
  explicit Resources(HMODULE module) : fModule(module) {}
  bool Read(const wchar_t* name, std::string& text) const {
    HRSRC found = FindResourceW(fModule, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (!found) return false;
    HGLOBAL loaded = LoadResource(fModule, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return false;
    // The data lies in the module's own memory, so it is copied while the module is open.
    text.assign(static_cast<const char*>(data), SizeofResource(fModule, found));
    // Resource compilers may pad with NULs.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return true;
  }

 private:
  // Not owned; the module must stay open for as long as this reads from it.
  HMODULE fModule;
};

// Keeps the wanted ID when it is valid and free, and otherwise takes the first free one from
// 0x10000 up. If three plug-ins want the same ID, the second gets 0x10000 and the third 0x10001.
PluginID ChooseID(PluginID wanted) {
  auto taken = [](PluginID id) {
    if (id == kInvalidPlugin || id == kHostPluginID) return true;
    for (const auto& p : Loaded())
      if (p->id == id) return true;
    return false;
  };
  if (!taken(wanted)) return wanted;
  PluginID id = 0x10000;
  while (taken(id)) ++id;
  return id;
}

// What a load reads and parses before anything is registered.
struct Declarations {
  PluginID id = kInvalidPlugin;  // the ID the host gave; p.id once the boss table is applied
  std::string bosses, panels, menu, stringsEn, stringsKo;
  // Tell a missing resource from one that is present but empty.
  bool hasBosses = false, hasPanels = false, hasMenu = false, hasEn = false, hasKo = false;
  std::vector<BossTableEntry> table;
  std::vector<PanelDecl> panelDecls;
};

// The return statements use the comma operator: they set why and then yield false. The other load
// steps do the same.
bool OpenLibrary(Plugin& p, std::string& why) {
  p.module.Reset(LoadLibraryW(p.file.GetUTF16Buffer()));
  if (!p.module)
    return why = "cannot load the library (error " + std::to_string(GetLastError()) + ")", false;
  auto entry = reinterpret_cast<GetPlugInFunction>(
      reinterpret_cast<void*>(GetProcAddress(p.module.Get(), kGetPlugInName)));
  if (!entry) return why = "the library does not export GetPlugIn", false;
  try {
    // An exception leaves the object null, so it is reported like an entry function that answers
    // nothing.
    p.object = entry();
  } catch (...) {
  }
  if (!p.object) return why = "GetPlugIn answered no plug-in", false;
  return true;
}

// Reads the ID back because the registrations that follow are looked up, and later forgotten,
// under exactly this value.
bool GiveID(Plugin& p, Declarations& d, std::string& why) {
  d.id = ChooseID(p.object->GetPluginID());
  p.object->SetPluginID(d.id);
  if (p.object->GetPluginID() != d.id)
    return why = "the plug-in does not keep the ID the host gives it", false;
  return true;
}

// The resources come from the file the plug-in names: normally itself.
bool ReadResources(const Plugin& p, Declarations& d, std::string& why) {
  std::wstring resourceFile;
  // The length is bounded by the buffer's capacity, in case the name fills it without a
  // terminator.
  if (const UTF16TextChar* named = p.object->GetResourceFile())
    resourceFile.assign(named, wcsnlen(named, PlugIn::kResourceFileCapacity));
  if (resourceFile.empty())
    return why = "the plug-in names no resource file (it records its own file when loaded)", false;
  UniqueModule other;
  if (!SamePath(resourceFile, p.file.GetWString())) {
    // Opened as data only, so no code of that file runs. It is closed on return, after the texts
    // have been copied.
    other.Reset(LoadLibraryExW(resourceFile.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!other)
      return why = "cannot read the resource file " + PMString(resourceFile).GetUtf8String() +
                   " (error " + std::to_string(GetLastError()) + ")",
             false;
  }
  const Resources resources(other ? other.Get() : p.module.Get());
  d.hasBosses = resources.Read(L"BOSSES", d.bosses);
  d.hasPanels = resources.Read(L"PANEL", d.panels);
  d.hasMenu = resources.Read(L"MENU", d.menu);
  d.hasEn = resources.Read(L"STRINGS_EN_US", d.stringsEn);
  d.hasKo = resources.Read(L"STRINGS_KO_KR", d.stringsKo);
  return true;
}

// A menu action another loaded plug-in already has; null when none.
const ActionDecl* TakenAction(const MenuDecl& menu) {
  // The plug-in being loaded is not in this list yet, so it is compared with the others only. The
  // pointer returned points into the given menu.
  for (const auto& other : Loaded())
    for (const ActionDecl& mine : menu.actions)
      for (const ActionDecl& theirs : other->menu.actions)
        if (mine.id == theirs.id) return &mine;
  return nullptr;
}

bool ParseResources(Plugin& p, Declarations& d, std::string& why) {
  if (d.hasBosses && !ParseBossTable(d.bosses, d.table, why)) return false;
  if (d.hasPanels && !ParsePanelResource(d.panels, d.panelDecls, why)) return false;
  if (d.hasMenu && !ParseMenuResource(d.menu, p.menu, why)) return false;
  if (const ActionDecl* taken = TakenAction(p.menu))
    return why = "menu resource line " + std::to_string(taken->line) + ": action " +
                 Hex(taken->id) + " belongs to another plug-in",
           false;
  // String tables go into a shared store, so they come last, when the boss, panel and menu texts
  // have all been accepted.
  StringTables& strings = StringTables::Instance();
  if (d.hasEn && !strings.LoadText("en_US", d.stringsEn.data(), d.stringsEn.size(), &why))
    return false;
  if (d.hasKo && !strings.LoadText("ko_KR", d.stringsKo.data(), d.stringsKo.size(), &why))
    return false;
  return true;
}

// The boss table applied, the implementations registered, and every
// binding of the table checked against them.
bool RegisterBosses(Plugin& p, const Declarations& d, std::string& why) {
  const bool applied = ApplyBossTable(d.id, d.table, why);
  p.id = d.id;  // a failed table is forgotten in whatever part was applied
  if (!applied) return false;
  ErrorCode registered = kFailure;
  try {
    // An exception counts as a failure, since the result then keeps its starting value.
    registered = p.object->RegisterImplementations();
  } catch (...) {
  }
  p.implementations = ImplementationsOf(d.id);
  if (registered != kSuccess)
    return why =
               "registering its implementations failed (error " + std::to_string(registered) + ")",
           false;
  // Asks only whether the implementation exists, so a table may bind one that the host or another
  // plug-in registered.
  for (const BossTableEntry& e : d.table)
    if (e.kind == BossTableEntry::kImpl && !IsImplementationRegistered(e.impl))
      return why = "boss table line " + std::to_string(e.line) + ": implementation " + Hex(e.impl) +
                   " is not registered",
             false;
  return true;
}

// Start-up services: the plug-in's classes that carry the service.
bool StartServices(Plugin& p, const Declarations& d, std::string& why) {
  // Makes one boss for each impl line that binds the service, in table order. A class that merely
  // inherits the service gets none.
  for (const BossTableEntry& e : d.table) {
    if (e.kind != BossTableEntry::kImpl || e.second != IID_ISTARTUPSHUTDOWN) continue;
    IPMUnknown* boss = NewOwnedBoss(e.boss, nullptr, kInvalidUID);
    if (!boss) return why = "cannot make the start-up service " + Hex(e.boss), false;
    // Stored before the service is built, so that TearDown releases the boss if the next step
    // fails. Not being marked as started, it gets no Shutdown.
    p.services.push_back(Service{boss, false});
    auto* service =
        static_cast<IStartupShutdownService*>(PeekInterface(boss, IID_ISTARTUPSHUTDOWN));
    if (!service)
      return why = "boss table line " + std::to_string(e.line) +
                   ": the start-up service could not be made",
             false;
    try {
      service->Startup();
    } catch (...) {
    }
    // Set even when Startup threw, so Shutdown is called in that case too.
    p.services.back().started = true;
  }
  return true;
}

bool MakeComponentAndPanels(Plugin& p, const Declarations& d, std::string& why) {
  if (p.menu.component != kInvalidClass) {
    p.component = NewOwnedBoss(p.menu.component, nullptr, kInvalidUID);
    // Peeking builds the component now, so one that cannot be made fails the load, not the first
    // menu action.
    if (!p.component || !PeekInterface(p.component, IID_IACTIONCOMPONENT))
      return why = "menu resource: boss class " + Hex(p.menu.component) +
                   " carries no action component",
             false;
  }
  for (const PanelDecl& decl : d.panelDecls) {
    IPMUnknown* panel = CreatePanel(decl, why);
    // The message from CreatePanel is read before the assignment replaces it, so the line number
    // ends up in front of it.
    if (!panel) return why = "panel resource line " + std::to_string(decl.line) + ": " + why, false;
    p.panels.push_back(panel);
  }
  return true;
}

// The steps of runtime/PluginLoader.h, in its order; a failed step tears
// down whatever the ones before it made.
bool Load(const PMString& file, std::string& error) {
  auto p = std::make_unique<Plugin>();
  p->file = file;
  p->file.SetTranslatable(kFalse);
  Declarations d;
  std::string why;
  // Each step uses what the earlier ones left in p and d, and the first failure skips the rest.
  if (!(OpenLibrary(*p, why) && GiveID(*p, d, why) && ReadResources(*p, d, why) &&
        ParseResources(*p, d, why) && RegisterBosses(*p, d, why) && StartServices(*p, d, why) &&
        MakeComponentAndPanels(*p, d, why))) {
    error = file.GetUtf8String() + ": " + why;
    TearDown(*p);
    return false;
  }
  PostPluginEvent("load", p->file, p.get(), "");
  // Added only when every step has succeeded. While its own services start and its panels are
  // made, the plug-in is not found by lookups such as PanelOfWidget.
  Loaded().push_back(std::move(p));
  return true;
}

// Walks the folder and everything below it. A folder that cannot be opened adds nothing and raises
// no error.
void FindPlugins(const std::wstring& folder, std::vector<std::wstring>& found) {
  WIN32_FIND_DATAW data;
  const UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!search) return;
  do {
    std::wstring name = data.cFileName;
    // Following these two entries would make the recursion endless.
    if (name == L"." || name == L"..") continue;
    std::wstring path = folder + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      FindPlugins(path, found);
      continue;
    }
    // Needs at least one character before the extension, so a file named just .pln is passed over.
    // Case does not matter: Tool.PLN is taken.
    if (name.size() > 4) {
      std::wstring ext = name.substr(name.size() - 4);
      for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
      if (ext == L".pln") found.push_back(path);
    }
  } while (FindNextFileW(search.Get(), &data));
}

}  // namespace

bool LoadPlugin(const PMString& file, std::string& error) {
  bool ok = false;
  try {
    ok = Load(file, error);
  } catch (...) {
    error = file.GetUtf8String() + ": out of memory";
  }
  // Only failures are posted here; Load posts the event for a success.
  if (!ok) PostPluginEvent("error", file, nullptr, error);
  return ok;
}

int32 LoadPlugins(const PMString& folder, std::vector<std::string>* errors) {
  std::vector<std::wstring> files;
  std::wstring root = folder.GetWString();
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  FindPlugins(root, files);
  // A fixed order makes load order, and the IDs handed out when two plug-ins want the same one,
  // independent of how the folder is listed.
  std::sort(files.begin(), files.end());
  int32 loaded = 0;
  for (const std::wstring& f : files) {
    std::string error;
    // A plug-in that fails does not stop the rest. The caller may pass null for errors when only
    // the count matters.
    if (LoadPlugin(PMString(f), error))
      ++loaded;
    else if (errors)
      errors->push_back(error);
  }
  return loaded;
}

void UnloadPlugins() {
  // Every panel is hidden and every service shut down before the first
  // plug-in goes, the last loaded first.
  auto& loaded = Loaded();
  HidePanels();
  for (size_t i = loaded.size(); i-- > 0;) ShutDownServices(*loaded[i]);
  while (!loaded.empty()) {
    // Taken off the list before it is torn down, so lookups no longer find a plug-in that is going
    // away.
    std::unique_ptr<Plugin> p = std::move(loaded.back());
    loaded.pop_back();
    TearDown(*p);
    // TearDown leaves the file name, the ID and the implementation list in place, so the event can
    // still name them.
    PostPluginEvent("unload", p->file, p.get(), "");
  }
}

std::vector<LoadedPlugin> LoadedPlugins() {
  std::vector<LoadedPlugin> out;
  for (const auto& p : Loaded())
    out.push_back(
        LoadedPlugin{p->id, p->file, p->implementations, p->panels.size(), p->menu.actions.size()});
  return out;
}

void ShowPanels() {
  for (auto& p : Loaded())
    for (IPMUnknown* panel : p->panels) ShowPanel(panel);
}

void HidePanels() {
  for (auto& p : Loaded())
    for (IPMUnknown* panel : p->panels) HidePanel(panel);
}

size_t PanelCount() {
  size_t n = 0;
  for (auto& p : Loaded()) n += p->panels.size();
  return n;
}

// The first match in load order wins, then in panel order. The panel is borrowed and belongs to
// its plug-in.
IPMUnknown* PanelOfWidget(WidgetID id) {
  for (auto& p : Loaded())
    for (IPMUnknown* panel : p->panels)
      if (FindPanelWidget(panel, id)) return panel;
  return nullptr;
}

bool PressWidget(WidgetID id, std::string& error) {
  IPMUnknown* panel = PanelOfWidget(id);
  if (!panel) {
    error = "no panel has a widget " + Hex(id);
    return false;
  }
  return PressButton(panel, id, error);
}

bool CheckWidget(WidgetID id, bool on, std::string& error, bool* changed) {
  IPMUnknown* panel = PanelOfWidget(id);
  if (!panel) {
    error = "no panel has a widget " + Hex(id);
    return false;
  }
  return ClickCheckBox(panel, id, on, error, changed);
}

// The search can stop at the first match because loading refuses an action ID that another plug-in
// already has.
bool RunMenuAction(ActionID id, std::string& error) {
  for (auto& p : Loaded())
    for (const ActionDecl& a : p->menu.actions)
      if (a.id == id) {
        if (!PerformAction(p->component, id)) {
          error = "the action component of action " + Hex(id) + " is missing";
          return false;
        }
        return true;
      }
  error = "no plug-in's menu has the action " + Hex(id);
  return false;
}

std::vector<MenuState> ReportMenuStates() {
  std::vector<MenuState> all;
  for (auto& p : Loaded()) {
    // Only the actions with custom enabling go to the component.
    std::vector<ActionID> asked;
    for (const ActionDecl& a : p->menu.actions)
      if (a.custom) asked.push_back(a.id);
    // The answers are read back by position and must match asked one for one. With actions A
    // plain, B custom and C custom, asked holds B and C; A does not move next, so B takes answer 0
    // and C answer 1.
    auto answers = QueryActionStates(p->component, asked);
    size_t next = 0;
    for (const ActionDecl& a : p->menu.actions) {
      int16 state = a.custom ? answers[next++].second : int16(kEnabledAction);
      MenuState s{a.id, state, a.menuPath, a.labelKey};
      // Stored before the event is built, so an exception while posting costs only the event and
      // not the state returned.
      all.push_back(s);
      try {
        HostEvent event("menu-state");
        event.Set("action", Hex(a.id))
            .Set("enabled", (s.state & kEnabledAction) != 0)
            .Set("state", s.state)
            .Set("enabling", a.custom ? "custom" : "always")
            .Set("menu", PMString::FromUtf8(a.menuPath))
            .Set("label", StringTables::Instance().Display(PMString::FromUtf8(a.labelKey)));
        EventRecord::Instance().Post(event);
      } catch (...) {
      }
    }
  }
  return all;
}

}  // namespace host

// The script utilities, the JavaScript script manager and its engine. The
// runner checks files and reports them; it does not interpret them.
#include <windows.h>

#include <cwctype>

#include "Boss.h"
#include "host/Scripting.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"

namespace host {

using detail::HostImpl;

namespace {

// The values count up from the first, so the runner is 0x0C63. Inserting a name in the middle
// would shift the IDs after it.
enum : ImplementationID {
  kScriptUtilsImpl = 0x0C60,
  kScriptManagerImpl,
  kScriptEngineImpl,
  kScriptRunnerImpl,
};

class ScriptUtils : public HostImpl<IScriptUtils> {
 public:
  using HostImpl::HostImpl;
  // Nothing is cached here: each call asks NewBoss for a manager, and a kind other than JavaScript
  // gives null.
  IScriptManager* QueryScriptManager(ScriptID kind) const override {
    if (kind != kJavaScriptMgrBoss) return nullptr;
    return static_cast<IScriptManager*>(NewBoss(kJavaScriptMgrBoss, IID_ISCRIPTMANAGER));
  }
};

class ScriptManager : public HostImpl<IScriptManager> {
 public:
  using HostImpl::HostImpl;
  ScriptID GetScriptKind() const override { return kJavaScriptMgrBoss; }
  // One engine per manager, made when first asked for; the manager holds it.
  IScriptEngine* QueryDefaultEngine() const override {
    // The manager keeps the reference that NewBoss gave, and the AddRef below adds one for the
    // caller. If creation fails the caller gets null, and the next call tries again.
    if (!fEngine)
      fEngine.reset(static_cast<IScriptEngine*>(NewBoss(kJavaScriptEngineBoss, IID_ISCRIPTENGINE)));
    if (fEngine) fEngine->AddRef();
    return fEngine.get();
  }

 private:
  // Mutable because the const query above fills it on first use.
  mutable InterfacePtr<IScriptEngine> fEngine;
};

class ScriptEngine : public HostImpl<IScriptEngine> {
 public:
  using HostImpl::HostImpl;
  // Engine and manager both answer with the manager's class ID, which serves as the ID of the
  // script language.
  ScriptID GetScriptKind() const override { return kJavaScriptMgrBoss; }
  int32 CountRuns() const override { return fRuns; }
  // Raised by ScriptRunner::RunFile, which lives on the same boss.
  int32 fRuns = 0;
};

// Looks for the dot in the last path component only: in a.jsx\readme the dot stands before the
// slash, so the answer is false. Case does not matter; run.JSX is accepted.
bool IsScriptExtension(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
  std::wstring ext = path.substr(dot + 1);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L"jsx" || ext == L"jsxbin";
}

class ScriptRunner : public HostImpl<IScriptRunner> {
 public:
  using HostImpl::HostImpl;

  // Applies the same test as RunFile but leaves the last error alone.
  bool16 CanRunScript(const IDFile& file) override {
    bool accepted = Accepts(file);
    Report("can-run", file, accepted);
    return accepted ? kTrue : kFalse;
  }

  ErrorCode RunFile(const IDFile& file, const RunScriptParams& params) override {
    bool accepted = Accepts(file);
    Report("run", file, accepted);
    // Overwritten by every run, so a good run also clears an earlier failure.
    fLastError = accepted ? kSuccess : kFailure;
    // fRuns is not part of the interface, hence the cast to the concrete class. If the boss
    // carries another engine implementation, the run still succeeds but is not counted.
    if (accepted)
      if (auto* engine = dynamic_cast<ScriptEngine*>(PeekInterface(fBoss, IID_ISCRIPTENGINE)))
        ++engine->fRuns;
    return fLastError;
  }

  ErrorCode GetLastError() const override { return fLastError; }
  ErrorCode ClearLastError() override {
    fLastError = kSuccess;
    return kSuccess;
  }
  // RunFile finishes its work before it returns, so nothing is ever waiting.
  ErrorCode FlushPendingRuns() override { return kSuccess; }

 private:
  static bool Accepts(const IDFile& file) {
    const std::wstring& path = file.GetWPath();
    if (path.empty() || !IsScriptExtension(path)) return false;
    // The path must exist and not be a directory; a folder named x.jsx is refused.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  static void Report(const char* call, const IDFile& file, bool accepted) {
    // Reporting is a side effect: if it throws, the caller still gets the answer already worked
    // out.
    try {
      host::HostEvent event("script");
      event.Set("call", call).Set("path", file.GetPath()).Set("accepted", accepted);
      host::EventRecord::Instance().Post(event);
    } catch (...) {
    }
  }

  ErrorCode fLastError = kSuccess;
};

HostClass gManagerClass = HostClass(kJavaScriptMgrBoss, kInvalidClass, "kJavaScriptMgrBoss")
                              .Add<ScriptManager>(IID_ISCRIPTMANAGER, kScriptManagerImpl);
// Engine and runner must share this boss, because RunFile finds the engine through its own fBoss.
HostClass gEngineClass = HostClass(kJavaScriptEngineBoss, kInvalidClass, "kJavaScriptEngineBoss")
                             .Add<ScriptEngine>(IID_ISCRIPTENGINE, kScriptEngineImpl)
                             .Add<ScriptRunner>(IID_ISCRIPTRUNNER, kScriptRunnerImpl);

// The utils boss is the session's (defined with the session); the script
// utilities join it.
struct AddScriptUtils {
  // Runs during static initialization. The language sets no order between source files, so this
  // can come before or after the definition of kUtilsBoss in the session's file.
  AddScriptUtils() {
    RegisterImplementation(kHostPluginID,
                           ImplementationFactory<ScriptUtils>::Entry(kScriptUtilsImpl));
    AddToBossClass(kUtilsBoss, IID_ISCRIPTUTILS, kScriptUtilsImpl, kHostPluginID);
  }
} gAddScriptUtils;

}  // namespace

}  // namespace host

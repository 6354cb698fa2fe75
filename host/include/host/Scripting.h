#pragma once
// Scripting: the host's script utilities, its script managers (one per
// script kind), their engines and the engine's script runner.
//
//   InterfacePtr<IScriptUtils>
//   utils(static_cast<IScriptUtils*>(UtilsBoss::QueryUtils(IID_ISCRIPTUTILS)));
//   InterfacePtr<IScriptManager> manager(utils->QueryScriptManager(kJavaScriptMgrBoss));
//   InterfacePtr<IScriptEngine> engine(manager->QueryDefaultEngine());
//   InterfacePtr<IScriptRunner> runner(engine, IID_ISCRIPTRUNNER);
//   if (runner->CanRunScript(file)) { RunScriptParams params(runner); runner->RunFile(file,
//   params); }
//
// The headless host's JavaScript runner accepts existing ".jsx" and ".jsxbin"
// files and does not interpret them: every can-run test and every run is
// reported as a "script" host event with the file's path and the can-run
// answer.
#include "host/Files.h"
#include "host/ObjectModel.h"
#include "host/Selection.h"  // UtilsBoss::QueryUtils
#include "host/Types.h"
#include "host/api.h"

// A script kind, named by its script manager's boss class.
typedef uint32 ScriptID;

enum : uint32_t {
  IID_ISCRIPTRUNNER = 0x7713,
  IID_ISCRIPTUTILS = 0x7715,  // on the utils boss: UtilsBoss::QueryUtils
  IID_ISCRIPTMANAGER = 0x0C03,
  IID_ISCRIPTENGINE = 0x0C04,
};

enum : uint32_t {
  kJavaScriptMgrBoss = 0x15F01,    // the JavaScript script manager ("jsx", "jsxbin")
  kJavaScriptEngineBoss = 0x0C16,  // its engine: IScriptEngine and IScriptRunner
};

class IScriptManager;
class IScriptEngine;
class RunScriptParams;

class IScriptUtils : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISCRIPTUTILS };
  // The script manager of the kind, with a reference held; null for a kind
  // the host does not have.
  virtual IScriptManager* QueryScriptManager(ScriptID scriptKind) const = 0;

 protected:
  ~IScriptUtils() {}
};

class IScriptManager : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISCRIPTMANAGER };
  virtual ScriptID GetScriptKind() const = 0;
  // The manager's engine object, with a reference held, or null. The engine
  // boss carries the IScriptRunner.
  virtual IScriptEngine* QueryDefaultEngine() const = 0;

 protected:
  ~IScriptManager() {}
};

class IScriptEngine : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISCRIPTENGINE };
  virtual ScriptID GetScriptKind() const = 0;
  // Scripts this engine has run since it was made.
  virtual int32 CountRuns() const = 0;

 protected:
  ~IScriptEngine() {}
};

class IScriptRunner : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISCRIPTRUNNER };

  // kTrue when the runner can run the file: it exists, is not a folder, and
  // its extension is one of the runner's ("jsx" or "jsxbin", any case).
  virtual bool16 CanRunScript(const IDFile& file) = 0;
  // Runs the file. kSuccess when it ran; kFailure (and nothing run) when
  // CanRunScript would refuse it. The error is kept for GetLastError.
  virtual ErrorCode RunFile(const IDFile& file, const RunScriptParams& params) = 0;
  // The result of the last RunFile (kSuccess before any).
  virtual ErrorCode GetLastError() const = 0;
  // Forgets the last run's error, so that GetLastError answers kSuccess.
  // Harmless at any time; answers kSuccess.
  virtual ErrorCode ClearLastError() = 0;
  // Finishes whatever runs left pending in the engine; the host's runs are
  // done when RunFile returns, so there is never anything left. Harmless at
  // any time; answers kSuccess.
  virtual ErrorCode FlushPendingRuns() = 0;

 protected:
  ~IScriptRunner() {}
};

// The parameters of one run, made for one runner. They hold a reference to
// the runner while they live.
class RunScriptParams {
 public:
  enum UndoMode { kEntireScript = 0, kScriptRequest = 1, kAutoUndo = 2 };

  explicit RunScriptParams(IScriptRunner* runner)
      : fRunner(runner), fUndoMode(kEntireScript), fShowErrorAlert(kTrue) {
    if (fRunner) fRunner->AddRef();
  }
  ~RunScriptParams() {
    if (fRunner) fRunner->Release();
  }
  RunScriptParams(const RunScriptParams&) = delete;
  RunScriptParams& operator=(const RunScriptParams&) = delete;

  IScriptRunner* GetRunner() const { return fRunner; }
  void SetUndoMode(UndoMode mode) { fUndoMode = mode; }
  UndoMode GetUndoMode() const { return fUndoMode; }
  void SetShowErrorAlert(bool16 show) { fShowErrorAlert = show; }
  bool16 GetShowErrorAlert() const { return fShowErrorAlert; }

 private:
  IScriptRunner* fRunner;
  UndoMode fUndoMode;
  bool16 fShowErrorAlert;
};

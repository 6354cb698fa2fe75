#include "panel/ScriptLauncher.h"

#include "host/Alerts.h"
#include "host/Files.h"
#include "host/Scripting.h"
#include "host/Strings.h"
#include "base/KelvoID.h"
#include "base/KelvoMessages.h"
#include "base/iGlobal.h"

namespace {

enum class AfterRun { kNothing, kFlushRuns };

void RunScript(const PMString& relativePath, AfterRun after) {
  // Built anew on every call, so a script replaced while the host runs is
  // picked up at the next click.
  PMString path;
  FileUtils::GetAppFolder(&path);
  path.Append(relativePath);
  const IDFile file = FileUtils::PMStringToSysFile(path);

  IScriptManager* manager = nullptr;
  {
    InterfacePtr<IScriptUtils> utils(
        static_cast<IScriptUtils*>(UtilsBoss::QueryUtils(IID_ISCRIPTUTILS)));
    if (utils) manager = utils->QueryScriptManager(kJavaScriptMgrBoss);
  }
  InterfacePtr<IScriptManager> scriptManager(manager);
  if (!scriptManager) return;
  InterfacePtr<IScriptEngine> engine(scriptManager->QueryDefaultEngine());
  if (!engine) return;
  InterfacePtr<IScriptRunner> runner(engine, IID_ISCRIPTRUNNER);
  if (!runner) return;

  if (runner->CanRunScript(file)) {
    RunScriptParams params(runner);
    runner->RunFile(file, params);  // the script's own errors are the runner's business
  } else {
    PMString message(kKelvoScriptNotFoundMessage, PMString::kEncodingPlatform);
    CAlert::ModalAlert(message, PMString(kKelvoOKButtonText), kNullString, kNullString, 1, 1);
  }
  // Only the first script's launcher has the runner finish the runs it
  // deferred; the other four return once the runner has taken the file.
  if (after == AfterRun::kFlushRuns) runner->FlushPendingRuns();
  // Released in reverse order: runner, engine, manager.
}

}  // namespace

void RunScript1() { RunScript(gGlobal.GetScriptPath1(), AfterRun::kFlushRuns); }
void RunScript2() { RunScript(gGlobal.GetScriptPath2(), AfterRun::kNothing); }
void RunScript3() { RunScript(gGlobal.GetScriptPath3(), AfterRun::kNothing); }
void RunScript4() { RunScript(gGlobal.GetScriptPath4(), AfterRun::kNothing); }
void RunScript5() { RunScript(gGlobal.GetScriptPath5(), AfterRun::kNothing); }

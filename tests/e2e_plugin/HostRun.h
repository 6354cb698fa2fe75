#pragma once
// One run of the headless host over a fresh copy of the install tree: the
// test writes the batch, puts script files and documents where it wants
// them, runs headless-host.exe as its own process and reads back its exit
// code, its terminal output and its journal.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "Json.h"
#include "testsupport/Files.h"

namespace e2e {

typedef host::json::Value Json;

// One journal line.
struct Event {
  Json value;
  std::string kind;  // "event"
  std::string Text(const std::string& field) const;
  long long Number(const std::string& field) const;
  bool Bool(const std::string& field) const;
  bool IsNull(const std::string& field) const;
  const Json* Field(const std::string& field) const { return value.Find(field); }
};

struct RunResult {
  DWORD exitCode = 0;
  std::string out;  // standard output, as raw bytes (code page 949 under Wine)
  std::string err;
  std::vector<Event> journal;
  std::string journalError;  // a line that was not JSON, if any

  std::vector<Event> OfKind(const std::string& kind) const;
  // Every journal event except progress, each "kind: main field", for
  // messages that show what happened.
  std::string Describe() const;
};

class Installation {
 public:
  // A copy of the install tree in a new temporary folder (a Hangul name,
  // so every path the plug-in builds goes through the code page).
  Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::wstring& Root() const { return fFolder.Path(); }
  std::wstring ResourcesFolder() const;
  std::wstring Documents() const { return Path(L"Documents"); }
  std::wstring Path(const std::wstring& relative) const { return fFolder / relative; }

  // Puts a script file into the plug-in's resources folder.
  void AddScript(const std::wstring& name, const std::string& content = "// test script\r\n");
  void AddAllScripts();
  static const std::vector<std::wstring>& ScriptNames();

  // Runs the host with the options and the batch given as text (one
  // command a line). --journal is added; --documents too unless the
  // options name the documents folder. env: extra NAME=VALUE entries.
  // during, when given, runs on this thread once the host has started, with
  // the journal's path (the host writes each event as it happens); the run
  // then waits for the host to end.
  RunResult Run(const std::vector<std::wstring>& options, const std::string& batch,
                const std::vector<std::wstring>& env = {},
                const std::function<void(const std::wstring& journal)>& during = {});

 private:
  testsupport::TempFolder fFolder;
  int fRuns = 0;
};

// The install tree this build made (compiled in), as a Windows path.
std::wstring InstallTree();

}  // namespace e2e

/*
 * Copies the built install tree into a temporary folder and runs headless-host.exe there as a
 * child process, turning what it leaves behind into a RunResult. A run writes its batch to a
 * numbered file, builds a quoted command line and a merged environment block, starts the process
 * with its standard handles sent to files, and waits under a limit. Run reads the output files and
 * the journal after the process has ended. Failures to set up a run throw, while a host that hangs
 * is killed and gives exit code 99. Runs of one Installation share its folder, so files from an
 * earlier run are still there.
 */
#include "HostRun.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testsupport/Hang.h"

#ifndef KELVO_E2E_INSTALL_TREE
#error "KELVO_E2E_INSTALL_TREE: the install tree the tests copy"
#endif

namespace e2e {

using namespace testsupport;

namespace {

const wchar_t kResourcesFolder[] = L"Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)";

void Fail(const std::string& what) {
  throw std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are counted and held back, because their meaning depends on what follows: before a
// quote they are doubled and one more escapes the quote, elsewhere they stand as they are. One
// backslash before a quote thus becomes 1 * 2 + 1 = 3.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      q.append(slashes * 2 + 1, L'\\');
    else
      q.append(slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // Backslashes at the end come before the closing quote, so they are doubled too; otherwise a
  // folder path ending in one would escape that quote.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

// The current environment with extra NAME=VALUE entries put over it.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& extra) {
  std::vector<std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a row of null-terminated strings ended by an empty one, so the step is the
  // string's length plus its null.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.push_back(p);
  FreeEnvironmentStringsW(block);
  for (const std::wstring& e : extra) {
    // The name keeps its '=', so that replacing PATH= leaves PATHEXT= alone. An entry must contain
    // '=': without it the name is empty and matches every variable.
    std::wstring name = e.substr(0, e.find(L'=') + 1);
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&](const std::wstring& v) {
                                return _wcsnicmp(v.c_str(), name.c_str(), name.size()) == 0;
                              }),
               vars.end());
    vars.push_back(e);
  }
  std::wstring out;
  for (const std::wstring& v : vars) out += v + L'\0';
  // One more null after the last entry's own ends the block, as CreateProcessW requires.
  return out + L'\0';
}

HANDLE OpenForChild(const std::wstring& path) {
  // The TRUE makes the handle inheritable, without which the child could not write through it. The
  // caller closes the handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot create " + Utf8(path));
  return h;
}

}  // namespace

std::wstring InstallTree() {
  // The build's Unix path, seen through Wine's Z: drive.
  std::wstring path = L"Z:" + FromUtf8(KELVO_E2E_INSTALL_TREE);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::string Event::Text(const std::string& field) const {
  // A missing field and one of another kind both give an empty string; Field tells them apart.
  const Json* v = value.Find(field);
  return v && v->kind == Json::kString ? v->text : std::string();
}

long long Event::Number(const std::string& field) const {
  const Json* v = value.Find(field);
  return v && v->kind == Json::kNumber ? static_cast<long long>(v->number) : 0;
}

bool Event::Bool(const std::string& field) const {
  const Json* v = value.Find(field);
  return v && v->kind == Json::kBool && v->boolean;
}

bool Event::IsNull(const std::string& field) const {
  // True only for a field that is there and holds null; a missing field gives false.
  const Json* v = value.Find(field);
  return v && v->kind == Json::kNull;
}

std::vector<Event> RunResult::OfKind(const std::string& kind) const {
  std::vector<Event> out;
  for (const Event& e : journal)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::string RunResult::Describe() const {
  std::string text = "exit " + std::to_string(exitCode) + "\n";
  for (const Event& e : journal) {
    if (e.kind == "progress") continue;
    text += "  " + e.kind;
    for (const char* f : {"call", "text", "path", "action", "frame"})
      if (e.Field(f)) text += std::string(" ") + f + "=" + e.Text(f);
    if (e.Field("accepted")) text += e.Bool("accepted") ? " accepted" : " refused";
    if (e.Field("enabled")) text += e.Bool("enabled") ? " enabled" : " disabled";
    text += "\n";
  }
  if (!journalError.empty()) text += "journal: " + journalError + "\n";
  return text + "stderr:\n" + err;
}

Installation::Installation() : fFolder(L"e2e") {
  const std::wstring tree = InstallTree();
  if (!IsFolder(tree))
    Fail("no install tree at " + Utf8(tree) + ": has the tree been built and installed?");
  CopyTree(tree, Root());
  MakeFolders(ResourcesFolder());
  MakeFolders(Documents());
}

std::wstring Installation::ResourcesFolder() const { return Path(kResourcesFolder); }

const std::vector<std::wstring>& Installation::ScriptNames() {
  static const std::vector<std::wstring> names = {L"Info.idrc.jsxbin", L"Info.idrc2.jsxbin",
                                                  L"Info.idrc3.jsx", L"Info.idrc3-1.jsxbin",
                                                  L"Info.idrc4.jsxbin"};
  return names;
}

void Installation::AddScript(const std::wstring& name, const std::string& content) {
  WriteFile(ResourcesFolder() + L"\\" + name, content);
}

void Installation::AddAllScripts() {
  for (const std::wstring& name : ScriptNames()) AddScript(name);
}

namespace {

// Counted from the end of `during`, so time spent in that callback is not part of these two
// minutes.
constexpr DWORD kHostLimitMs = 120000;

// Runs the command line in root with the environment block, its output and
// errors into the files, and waits for it; its exit code. A hung host is
// a failure, not a wait without end.
DWORD RunProcess(const std::wstring& command, std::wstring& envBlock, const std::wstring& root,
                 const std::wstring& outFile, const std::wstring& errFile,
                 const std::function<void()>& during) {
  HANDLE out = OpenForChild(outFile);
  HANDLE err = OpenForChild(errFile);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a modifiable, null-terminated copy.
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT, &envBlock[0], root.c_str(), &si, &pi);
  // The child has its own inherited copies by now; these are closed whether or not it started.
  CloseHandle(out);
  CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) Fail("cannot start headless-host.exe");
  if (during) {
    try {
      during();
    } catch (...) {
      // A callback that throws must not leave the host running with files of the temporary folder
      // open. Termination is asynchronous, hence the wait before the exception goes on.
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      throw;
    }
  }
  DWORD exitCode = 0;
  if (WaitForSingleObject(pi.hProcess, kHostLimitMs) != WAIT_OBJECT_0) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    testsupport::ReportHang(std::string(test ? test->test_suite_name() : "?") + "." +
                            (test ? test->name() : "?") + ": the headless host did not end within " +
                            std::to_string(kHostLimitMs / 1000) + " s and was killed");
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
    exitCode = 99;  // whatever the killed process reports, it hung
  } else {
    GetExitCodeProcess(pi.hProcess, &exitCode);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return exitCode;
}

// The journal's lines into result: each a JSON event; the first that is
// not JSON is kept as journalError.
void ReadJournal(const std::string& text, RunResult& result) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without its line end, as a killed host may leave, is still read.
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    start = end + 1;
    if (one.empty()) continue;
    Event e;
    std::string error;
    if (!host::json::Parse(one, e.value, error)) {
      if (result.journalError.empty()) result.journalError = error + ": " + one;
      continue;
    }
    // Set after parsing, since Text looks the field up in the parsed value.
    e.kind = e.Text("event");
    result.journal.push_back(e);
  }
}

}  // namespace

RunResult Installation::Run(const std::vector<std::wstring>& options, const std::string& batch,
                            const std::vector<std::wstring>& env,
                            const std::function<void(const std::wstring& journal)>& during) {
  // Numbers the files of a run, so that a second run in the same folder does not overwrite or read
  // those of the first.
  const std::wstring tag = std::to_wstring(++fRuns);
  const std::wstring batchFile = Path(L"batch-" + tag + L".txt");
  const std::wstring journal = Path(L"journal-" + tag + L".jsonl");
  const std::wstring outFile = Path(L"stdout-" + tag + L".txt");
  const std::wstring errFile = Path(L"stderr-" + tag + L".txt");
  WriteFile(batchFile, batch);

  std::wstring command = Quote(Path(L"headless-host.exe"));
  bool documentsGiven = false;
  for (const std::wstring& o : options) {
    if (o == L"--documents" || o == L"--no-documents") documentsGiven = true;
    command += L" " + Quote(o);
  }
  if (!documentsGiven) command += L" --documents " + Quote(Documents());
  command += L" --journal " + Quote(journal) + L" " + Quote(batchFile);

  std::wstring envBlock = EnvironmentBlock(env);
  RunResult result;
  std::function<void()> watch;
  // Capturing by reference is enough: RunProcess calls this before it returns, while journal and
  // during are still alive.
  if (during) watch = [&] { during(journal); };
  result.exitCode = RunProcess(command, envBlock, Root(), outFile, errFile, watch);
  result.out = ReadFile(outFile);
  result.err = ReadFile(errFile);
  // A host that ended before it opened its journal leaves no file, which counts as an empty
  // journal.
  ReadJournal(Exists(journal) ? ReadFile(journal) : std::string(), result);
  return result;
}

}  // namespace e2e

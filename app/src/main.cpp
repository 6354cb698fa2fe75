// headless-host.exe: a host application without a window. It loads the
// plug-ins under <its folder>\Plug-Ins\, runs a batch of commands against
// them (documents, selections, dialog answers, panel controls, menu
// actions) and reports every host event on the terminal and in a journal.
//
//   headless-host.exe [--documents DIR | --no-documents] [--locale en_US|ko_KR]
//                     [--journal FILE] [--strict] [BATCH]
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Terminal.h"
#include "host/UniqueHandle.h"
#include "runtime/Dialogs.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/Numbers.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/PluginLoader.h"
#include "runtime/QuotedWords.h"

namespace {

// When several apply, Main returns one: a bad command (2) replaces a plug-in that failed to load
// (4), and leaks (1) show only in place of 0.
enum Exit { kExitOK = 0, kExitLeaks = 1, kExitBatch = 2, kExitUsage = 3, kExitPlugin = 4 };

// Printed on standard output for --help and on standard error after a bad option. The options and
// exit codes named here have to be kept in step with ParseOptions and Exit by hand.
const char kUsage[] =
    "usage: headless-host.exe [options] [BATCH]\n"
    "  --documents DIR     the user's documents folder (default: the real one)\n"
    "  --no-documents      the documents folder is not found\n"
    "  --locale L          en_US or ko_KR: which string table is shown\n"
    "  --journal FILE      write every host event as one JSON object a line\n"
    "  --strict            at quit, report every reference still held and exit non-zero\n"
    "Commands are read from BATCH, or from standard input, one a line; '#' starts a comment.\n"
    "Exit codes: 0 done, 1 references left held (--strict), 2 a bad command, 3 bad options,\n"
    "4 a plug-in could not be loaded.\n";

std::string Utf8(const std::wstring& w) { return PMString(w).GetUtf8String(); }

using host::FullPath;
using host::detail::Hex;

bool RemoveTree(const std::wstring& path, DWORD& failure);

// Removes what a folder holds; the search is closed before the folder goes.
bool RemoveEntries(const std::wstring& path, DWORD& failure) {
  WIN32_FIND_DATAW found;
  const host::UniqueFind find(FindFirstFileW((path + L"\\*").c_str(), &found));
  bool ok = true;
  // A folder that cannot be searched is not counted as a failure here; RemoveTree then tries to
  // remove it, and that call supplies the error code.
  if (!find) return ok;
  do {
    const std::wstring name = found.cFileName;
    // RemoveTree stands before && so that the remaining entries are still tried after one has
    // failed. The "." and ".." entries must be skipped, or the recursion would go into the same
    // folder again or climb to its parent.
    if (name != L"." && name != L"..") ok = RemoveTree(path + L"\\" + name, failure) && ok;
  } while (FindNextFileW(find.Get(), &found));
  return ok;
}

// Removes a file, or a folder with everything in it (a test takes a work
// folder away from under a plug-in this way). False with the system's
// error code when something stays.
bool RemoveTree(const std::wstring& path, DWORD& failure) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    failure = GetLastError();
    return false;
  }
  // Windows refuses to delete a read-only file, so the attribute is cleared first. The result is
  // not checked because the removal below reports the failure that matters.
  SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  // A junction or a link to a folder is removed as a link, without going into it; otherwise the
  // files it points to, outside this tree, would be deleted too.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                : DeleteFileW(path.c_str()))
      return true;
    failure = GetLastError();
    return false;
  }
  bool ok = RemoveEntries(path, failure);
  // A folder goes only when its entries went, so failure keeps the code of the entry that stayed
  // and is not overwritten by "directory not empty".
  if (ok && !RemoveDirectoryW(path.c_str())) {
    failure = GetLastError();
    ok = false;
  }
  return ok;
}

// --- reading the batch ---------------------------------------------------------

// Lines of a file or of standard input, as they come (so that a person can
// type commands).
class LineReader {
 public:
  // Reads standard input, which is not ours to close.
  LineReader() : fHandle(GetStdHandle(STD_INPUT_HANDLE)) {}
  // Reads a batch file and closes it at the end.
  explicit LineReader(host::UniqueFile file) : fHandle(file.Get()), fFile(std::move(file)) {}
  // Gives the next line without its line end, and false once the input is used up. Bytes are read
  // only when the buffer holds no complete line, so a typed command can run before the next one is
  // entered. One read may bring several lines or part of one; the rest waits in fBuffer for later
  // calls.
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = fBuffer.find('\n');
      if (nl != std::string::npos) {
        line = fBuffer.substr(0, nl);
        fBuffer.erase(0, nl + 1);
        return Finish(line);
      }
      if (fEnd) {
        // A last line without a newline still counts as a line; the buffer is emptied, so the
        // following call returns false.
        if (fBuffer.empty()) return false;
        line.swap(fBuffer);
        fBuffer.clear();
        return Finish(line);
      }
      char chunk[4096];
      DWORD got = 0;
      // A failed read and a read of zero bytes both end the input, so what was already buffered is
      // still delivered.
      if (!ReadFile(fHandle, chunk, sizeof chunk, &got, nullptr) || got == 0)
        fEnd = true;
      else
        fBuffer.append(chunk, got);
    }
  }

 private:
  bool Finish(std::string& line) {
    // Only the newline was cut off by Next, so a file with Windows line ends still has its
    // carriage return here, which would otherwise become part of the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A UTF-8 byte order mark can stand only before the first line; left in place it would become
    // part of the first command's name.
    if (fFirst && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    fFirst = false;
    return true;
  }
  // Has to stay declared before fFile: members are initialised in this order, and the batch
  // constructor takes the handle from its parameter before moving that parameter away.
  HANDLE fHandle;
  host::UniqueFile fFile;
  std::string fBuffer;
  bool fEnd = false;
  bool fFirst = true;
};

// A batch line's words and the line without its comment (what is echoed).
struct Words : host::QuotedWords {
  std::string line;
};

bool Split(const std::string& line, Words& out, std::string& why) {
  if (!host::SplitQuotedWords(line, host::kBatchWords, out, why)) return false;
  out.line = line.substr(0, out.end);
  return true;
}

// --- the commands ----------------------------------------------------------------

class Batch {
 public:
  explicit Batch(bool echo) : fEcho(echo) {}

  // False (with the message in error) for a bad command; quit sets done.
  bool Run(const std::string& raw, std::string& error, bool& done);

 private:
  // One command: its words (the first is its name) and where it says why it
  // failed. Only quit sets done.
  typedef bool (*Command)(const Words& w, std::string& error, bool& done);
  // Pairs the first word of a line with the method that runs it; Run searches these in order.
  struct Entry {
    const char* name;
    Command run;
  };
  static const Entry kCommands[];

  static bool OpenOrSave(const Words& w, std::string& error, bool& done);
  static bool Remove(const Words& w, std::string& error, bool& done);
  static bool Select(const Words& w, std::string& error, bool& done);
  static bool SelectText(const Words& w, std::string& error);
  static bool Dialog(const Words& w, std::string& error, bool& done);
  static bool Panel(const Words& w, std::string& error, bool& done);
  static bool Press(const Words& w, std::string& error, bool& done);
  static bool Check(const Words& w, std::string& error, bool& done);
  static bool Menu(const Words& w, std::string& error, bool& done);
  static bool Print(const Words& w, std::string& error, bool& done);
  static bool Quit(const Words& w, std::string& error, bool& done);

  // A missing word reads as "", which matches no subcommand and which ID refuses, so callers need
  // no size check of their own before comparing.
  static std::string Second(const Words& w) { return w.words.size() > 1 ? w.words[1] : ""; }
  // Takes the file name that begins at word number first. A single word is used as Split left it,
  // without its quotes; several words are taken from the line itself, so open C:\My Files\a.dat
  // works unquoted and its inner blanks are kept exactly.
  static bool Path(const Words& w, size_t first, std::wstring& path, std::string& error) {
    if (w.words.size() <= first) {
      error = "missing file name";
      return false;
    }
    std::string text =
        w.words.size() == first + 1 ? w.words[first] : w.line.substr(w.starts[first]);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    path = FullPath(PMString::FromUtf8(text).GetWString());
    return true;
  }
  // Base 0 lets the prefix choose the notation: 0x10 is 16, 10 is ten and 010 is octal 8. Zero is
  // refused as an ID.
  static bool ID(const std::string& text, uint32& id, std::string& error) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v =
        text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 0);
    // strtoull would accept a minus sign and wrap the number round, so it is refused beforehand.
    // The order matters: end is set only when strtoull ran, so the first two tests protect *end,
    // which in turn catches leftovers such as the x in 12x.
    if (text.empty() || text[0] == '-' || errno || *end || v == 0 || v > 0xFFFFFFFFull) {
      error = "bad ID '" + text + "' (expected a number such as 0x197A04)";
      return false;
    }
    id = static_cast<uint32>(v);
    return true;
  }
  static bool Index(const std::string& text, int32& index, std::string& error) {
    char* end = nullptr;
    errno = 0;
    long v = text.empty() ? -1 : std::strtol(text.c_str(), &end, 10);
    // A long has 32 bits on Windows, so a number too large for it shows up through errno. The
    // empty text is tested first because end is still null then.
    if (text.empty() || errno || *end || v < 0 || v > 0x7FFFFFFF) {
      error = "bad story index '" + text + "' (expected a number from 0)";
      return false;
    }
    index = static_cast<int32>(v);
    return true;
  }
  static host::Document* Front(std::string& error) {
    host::Document* doc = host::FrontDocument();
    if (!doc) error = "no document is open (use 'open FILE')";
    return doc;
  }
  // The number n includes the command's own name, so "menu ID" has two words. A surplus word is an
  // error too and is not ignored.
  static bool Count(const Words& w, size_t n, const char* form, std::string& error) {
    if (w.words.size() == n) return true;
    error = std::string("expected '") + form + "'";
    return false;
  }

  bool fEcho;
};

const Batch::Entry Batch::kCommands[] = {
    {"open", &Batch::OpenOrSave}, {"save", &Batch::OpenOrSave}, {"remove", &Batch::Remove},
    {"select", &Batch::Select},   {"dialog", &Batch::Dialog},   {"panel", &Batch::Panel},
    {"press", &Batch::Press},     {"check", &Batch::Check},     {"menu", &Batch::Menu},
    {"print", &Batch::Print},     {"quit", &Batch::Quit},
};

bool Batch::Run(const std::string& raw, std::string& error, bool& done) {
  Words w;
  if (!Split(raw, w, error)) return false;
  // An empty line, or one with only a comment, succeeds without being echoed.
  if (w.words.empty()) return true;
  if (fEcho) app::Out("> " + w.line + "\n");
  for (const Entry& command : kCommands)
    if (w.words[0] == command.name) return command.run(w, error, done);
  error = "unknown command '" + w.words[0] + "'";
  return false;
}

// Serves both commands and tells them apart by the first word. Opening needs no document yet,
// whereas saving takes the front one and fails when there is none.
bool Batch::OpenOrSave(const Words& w, std::string& error, bool&) {
  std::wstring path;
  if (!Path(w, 1, path, error)) return false;
  if (w.words[0] == "open") return host::OpenDocumentFile(path, error) != nullptr;
  host::Document* doc = Front(error);
  return doc && host::SaveDocumentFile(doc, path, error);
}

bool Batch::Remove(const Words& w, std::string& error, bool&) {
  std::wstring path;
  if (!Path(w, 1, path, error)) return false;
  DWORD failure = 0;
  if (RemoveTree(path, failure)) return true;
  error = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND
              ? "nothing to remove at '" + Utf8(path) + "'"
              : "cannot remove '" + Utf8(path) + "' (error " + std::to_string(failure) + ")";
  return false;
}

bool Batch::Select(const Words& w, std::string& error, bool&) {
  const std::string second = Second(w);
  if (second == "none") {
    if (!Count(w, 2, "select none", error)) return false;
    host::SelectNothing();
    return true;
  }
  if (second == "frames") {
    host::Document* doc = Front(error);
    // Starting at the third word is valid because second was found to be "frames", so there are at
    // least two words; with no names after it the list is empty.
    return doc && host::SelectFramesByName(
                      doc, std::vector<std::string>(w.words.begin() + 2, w.words.end()), error);
  }
  if (second == "text") return SelectText(w, error);
  error = "expected 'select frames NAME...', 'select text FRAME START [END]' or 'select none'";
  return false;
}

bool Batch::SelectText(const Words& w, std::string& error) {
  if (w.words.size() != 4 && w.words.size() != 5) {
    error = "expected 'select text FRAME START [END]'";
    return false;
  }
  int32 start = 0, end = 0;
  if (!Index(w.words[3], start, error)) return false;
  // Without END both indexes are the same: select text F 5 passes 5 and 5.
  end = start;
  if (w.words.size() == 5 && !Index(w.words[4], end, error)) return false;
  host::Document* doc = Front(error);
  return doc && host::SelectTextInFrame(doc, w.words[2], start, end, error);
}

bool Batch::Dialog(const Words& w, std::string& error, bool&) {
  const std::string second = Second(w);
  if (second == "cancel") {
    if (!Count(w, 2, "dialog cancel", error)) return false;
    host::OpenFileDialogAnswers::QueueCancel();
    return true;
  }
  if (second == "answer") {
    std::wstring path;
    // The path starts at the third word and may hold blanks without quotes, as for open.
    if (!Path(w, 2, path, error)) return false;
    host::OpenFileDialogAnswers::QueueFile(PMString(path));
    return true;
  }
  error = "expected 'dialog answer PATH' or 'dialog cancel'";
  return false;
}

bool Batch::Panel(const Words& w, std::string& error, bool&) {
  const std::string second = Second(w);
  if (w.words.size() != 2 || (second != "show" && second != "hide")) {
    error = "expected 'panel show' or 'panel hide'";
    return false;
  }
  // Checked first so that the command fails in a batch whose plug-ins brought no panel, instead of
  // succeeding without effect.
  if (host::PanelCount() == 0) {
    error = "no plug-in has a panel";
    return false;
  }
  if (second == "show")
    host::ShowPanels();
  else
    host::HidePanels();
  return true;
}

bool Batch::Press(const Words& w, std::string& error, bool&) {
  uint32 id = 0;
  // Each step runs only if the one before succeeded, so error holds the message of the first that
  // failed and PressWidget gets only an ID that was parsed.
  return Count(w, 2, "press ID", error) && ID(Second(w), id, error) && host::PressWidget(id, error);
}

bool Batch::Check(const Words& w, std::string& error, bool&) {
  uint32 id = 0;
  if (!Count(w, 3, "check ID on|off", error) || !ID(Second(w), id, error)) return false;
  if (w.words[2] != "on" && w.words[2] != "off") {
    error = "expected 'on' or 'off', not '" + w.words[2] + "'";
    return false;
  }
  bool changed = false;
  if (!host::CheckWidget(id, w.words[2] == "on", error, &changed)) return false;
  // Setting a box to the state it already has is no error; the note tells the reader why nothing
  // followed from the command.
  if (!changed) app::Out("check box " + Hex(id) + " is already " + w.words[2] + "\n");
  return true;
}

bool Batch::Menu(const Words& w, std::string& error, bool&) {
  // Has to come before the ID is parsed, since "states" would be refused as a bad number.
  if (Second(w) == "states") {
    if (!Count(w, 2, "menu states", error)) return false;
    host::ReportMenuStates();
    return true;
  }
  uint32 id = 0;
  return Count(w, 2, "menu ID", error) && ID(Second(w), id, error) &&
         host::RunMenuAction(id, error);
}

bool Batch::Print(const Words& w, std::string& error, bool&) {
  if (Second(w) != "story" || w.words.size() != 3) {
    error = "expected 'print story FRAME'";
    return false;
  }
  host::Document* doc = Front(error);
  std::wstring text;
  if (!doc || !host::StoryTextOfFrame(doc, w.words[2], text, error)) return false;
  // The text is posted as an event and not written directly, so it passes through the same
  // listeners as the host's other events, and EventPrinter gives it its margin.
  host::HostEvent event("story");
  event.Set("frame", w.words[2]).Set("text", Utf8(text));
  host::EventRecord::Instance().Post(event);
  return true;
}

bool Batch::Quit(const Words& w, std::string& error, bool& done) {
  if (!Count(w, 1, "quit", error)) return false;
  // Set only after the word count is right, so "quit now" is reported as a bad command. RunBatch
  // looks at done before reading another line.
  done = true;
  return true;
}

struct Options {
  enum { kReal, kGiven, kNone } documents = kReal;
  std::wstring documentsFolder;
  std::string locale;
  std::wstring journal;
  bool strict = false;
  std::wstring batch;
  // Kept apart from the name because an empty argument also counts as a batch file; only a missing
  // one means standard input.
  bool hasBatch = false;
};

// Returns false both for an error and for --help; an empty error tells Main that it was help.
// Arguments are taken from left to right and the first problem ends the reading, so a bad option
// before --help is still reported.
bool ParseOptions(int argc, wchar_t** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    // Takes the next argument whatever it looks like, and moves i past it so that the loop does
    // not read it as an option: after --journal, even --strict is a file name.
    auto value = [&](std::wstring& out) {
      if (i + 1 >= argc) {
        error = Utf8(a) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == L"--documents") {
      // Each of the two options looks for the other, so the conflict is found in either order;
      // repeating the same one is allowed and the last folder counts.
      if (o.documents == Options::kNone)
        return error = "--documents and --no-documents exclude each other", false;
      if (!value(o.documentsFolder)) return false;
      o.documents = Options::kGiven;
    } else if (a == L"--no-documents") {
      if (o.documents == Options::kGiven)
        return error = "--documents and --no-documents exclude each other", false;
      o.documents = Options::kNone;
    } else if (a == L"--locale") {
      std::wstring l;
      if (!value(l)) return false;
      o.locale = Utf8(l);
      if (o.locale != "en_US" && o.locale != "ko_KR")
        return error = "--locale is en_US or ko_KR, not " + o.locale, false;
    } else if (a == L"--journal") {
      if (!value(o.journal)) return false;
    } else if (a == L"--strict") {
      o.strict = true;
    } else if (a == L"--help" || a == L"-h") {
      error = "";
      // A lone "-" is too short for this test and is taken as the batch file's name.
      return false;
    } else if (a.size() > 1 && a[0] == L'-') {
      error = "unknown option " + Utf8(a);
      return false;
    } else if (o.hasBatch) {
      error = "only one batch file, please (" + Utf8(o.batch) + " and " + Utf8(a) + ")";
      return false;
    } else {
      o.batch = a;
      o.hasBatch = true;
    }
  }
  return true;
}

// Everything still held once the host has let go of what it made, and every
// release of something nobody referenced.
int32 ReportLeaks() {
  // Counts both kinds of finding, so a release without a reference makes a strict run fail just as
  // a held reference does.
  int32 n = 0;
  for (const std::string& fault : host::ReferenceFaults()) {
    ++n;
    host::HostEvent event("leak");
    event.Set("what", fault).Set("fault", true);
    host::EventRecord::Instance().Post(event);
  }
  for (const host::HeldReference& h : host::HeldReferences()) {
    ++n;
    // Builds a sentence such as: NAME (ID) uid 12 in "Doc": 2 references held. The uid and the
    // document appear only where they are known, and the event below carries the same parts as
    // separate fields for a reader of the journal.
    std::string what = (h.className.empty() ? "boss" : h.className) + " (" + Hex(h.boss) + ")";
    if (h.uid != kInvalidUID) what += " uid " + std::to_string(h.uid);
    if (!h.document.empty()) what += " in \"" + h.document + "\"";
    what +=
        ": " + std::to_string(h.count) + (h.count == 1 ? " reference" : " references") + " held";
    host::HostEvent event("leak");
    event.Set("what", what)
        .Set("class", h.className)
        .Set("boss", Hex(h.boss))
        .Set("references", h.count);
    if (h.uid != kInvalidUID) event.Set("uid", static_cast<int64>(h.uid));
    if (!h.document.empty()) event.Set("document", h.document);
    host::EventRecord::Instance().Post(event);
  }
  return n;
}

// The host's settings as the options give them.
void ApplyOptions(const Options& options) {
  // Runs before the session starts and the plug-ins load, so both find the settings in place. An
  // option that was not given leaves its setting untouched.
  host::HostSettings& settings = host::HostSettings::Instance();
  if (options.documents == Options::kGiven)
    settings.SetDocumentsFolder(PMString(FullPath(options.documentsFolder)));
  if (options.documents == Options::kNone) settings.SetDocumentsNotFound();
  if (!options.locale.empty()) settings.SetLocale(options.locale);
}

// The batch file's lines, or standard input's; null (with the message
// shown) when the batch cannot be read.
std::unique_ptr<LineReader> OpenBatch(const Options& options) {
  if (!options.hasBatch) return std::unique_ptr<LineReader>(new LineReader());
  // Others may read the batch while it runs but not write to it, so the commands cannot change
  // halfway through.
  host::UniqueFile file(CreateFileW(options.batch.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!file) {
    app::Err("headless-host: cannot read the batch " + Utf8(options.batch) + " (error " +
             std::to_string(GetLastError()) + ")\n");
    return nullptr;
  }
  return std::unique_ptr<LineReader>(new LineReader(std::move(file)));
}

// Runs the lines until quit, their end or the first bad command, which is
// reported and gives kExitBatch; otherwise exitCode stays.
int RunBatch(LineReader& lines, bool echo, int exitCode) {
  Batch batch(echo);
  std::string line;
  int number = 0;
  bool done = false;
  while (!done && lines.Next(line)) {
    // Blank lines and comments are counted too, so the number in a message matches the one an
    // editor shows.
    ++number;
    std::string why;
    bool ok = false;
    try {
      // If Run throws, ok keeps its false and the line is handled below like any other bad
      // command, so Main still unloads the plug-ins and ends the session.
      ok = batch.Run(line, why, done);
    } catch (...) {
      why = "out of memory";
    }
    if (ok) continue;
    app::Err("headless-host: line " + std::to_string(number) + ": " + why + "\n");
    // For the journal: EventPrinter leaves "error" events out because the message has just gone to
    // standard error.
    host::HostEvent event("error");
    event.Set("line", number).Set("message", why);
    host::EventRecord::Instance().Post(event);
    return kExitBatch;
  }
  return exitCode;
}

int Main(int argc, wchar_t** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    if (error.empty()) {
      app::Out(kUsage);
      return kExitOK;
    }
    app::Err("headless-host: " + error + "\n" + kUsage);
    return kExitUsage;
  }
  ApplyOptions(options);

  host::EventJournal journal;
  // The journal and the batch are opened before the session starts, so a wrong file name ends the
  // run with nothing to shut down.
  if (!options.journal.empty() && !journal.Open(PMString(FullPath(options.journal)), &error)) {
    app::Err("headless-host: " + error + "\n");
    return kExitUsage;
  }
  const std::unique_ptr<LineReader> lines = OpenBatch(options);
  if (!lines) return kExitUsage;
  // Lives until Main returns, so the events of loading, of unloading and of the leak report are
  // printed as well.
  app::EventPrinter printer;

  if (host::StartSession() != kSuccess) {
    app::Err("headless-host: cannot start the session\n");
    return kExitUsage;
  }
  std::vector<std::string> failures;
  PMString plugins = host::HostSettings::Instance().GetAppFolder();
  plugins.Append(PMString(L"\\Plug-Ins"));
  host::LoadPlugins(plugins, &failures);
  // The batch runs even if some plug-ins failed to load, and 4 is then the starting code. Commands
  // are echoed only from a file; typed ones are on the screen already.
  const int exitCode = RunBatch(*lines, options.hasBatch, failures.empty() ? kExitOK : kExitPlugin);

  // Quit: panels hidden, shut-down services, plug-ins unloaded, documents closed.
  host::UnloadPlugins();
  host::EndSession();
  // Must follow EndSession, since before it the host's own references would be counted as leaks.
  // ReportLeaks stands before the test of exitCode, so the leaks are listed even when another code
  // is returned.
  if (options.strict && ReportLeaks() > 0 && exitCode == kExitOK) return kExitLeaks;
  return exitCode;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Main(argc, argv);
  } catch (...) {
    app::Err("headless-host: out of memory\n");
    return kExitUsage;
  }
}

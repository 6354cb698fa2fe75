// The headless host's open-file dialog boss and the queue that answers it.
#include <windows.h>

#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "Boss.h"
#include "host/Dialogs.h"
#include "runtime/Dialogs.h"
#include "runtime/Events.h"
#include "runtime/Numbers.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/StringTables.h"

namespace host {
namespace {

// Host implementation IDs of the dialogs.
enum : ImplementationID { kOpenFileDialogImpl = 0x0BE0 };

// One queued answer: the files confirmed, or none for a cancel.
typedef std::vector<std::wstring> Answer;

// Answers are served first in, first out. The lock guards both the queue and the flag, as tests or
// other threads may set them while a dialog runs.
struct DialogState {
  std::mutex lock;
  std::deque<Answer> answers;
  bool available = true;
};

DialogState& State() {
  static DialogState* state = new DialogState;  // outlives every static destructor
  return *state;
}

// The answer for the dialog being shown; an empty queue is a cancel.
Answer TakeAnswer() {
  DialogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // An empty Answer thus means the same whether a cancel was queued or nothing was.
  if (s.answers.empty()) return Answer();
  Answer answer = std::move(s.answers.front());
  s.answers.pop_front();
  return answer;
}

PMString Shown(const PMString& text) { return StringTables::Instance().Display(text); }

// Marks a path as literal text, so that it is not taken for a string key.
PMString Untranslated(const std::wstring& text) {
  PMString s(text);
  s.SetTranslatable(kFalse);
  return s;
}

class OpenFileDialog : public detail::HostImpl<IOpenFileDialog> {
 public:
  explicit OpenFileDialog(IPMUnknown* boss) : HostImpl(boss) {}

  // A filter that cannot be stored is dropped, and no exception reaches the caller across the
  // interface.
  void AddFilter(const PMString& name, const PMString& extension) override {
    try {
      fFilters.emplace_back(name, extension);
    } catch (...) {
    }
  }

  int32 GetFilterCount() const override { return static_cast<int32>(fFilters.size()); }

  bool16 DoDialog(const IDFile* startFile, SysFileList& files, bool16 allowMultiple,
                  const PMString* title) override {
    try {
      // Taken before anything else is built, so each call uses up one queued answer even if a
      // later step throws.
      const Answer answer = TakeAnswer();
      std::vector<EventValue> filters;
      for (const auto& f : fFilters)
        filters.push_back(EventValue::Object({{"name", Shown(f.first)}, {"extension", f.second}}));
      HostEvent event("dialog");
      event.Set("kind", "open-file")
          .Set("title", Shown(title ? *title : PMString("Open a File")))
          .Set("filters", EventValue::Array(std::move(filters)))
          .Set("answer", answer.empty() ? EventValue() : EventValue(Untranslated(answer.front())));
      // "answer" holds just the first file, so the complete list is added when there is more than
      // one. Two queued files give "answer" the first and "files" both.
      if (answer.size() > 1) {
        std::vector<EventValue> all;
        for (const std::wstring& path : answer) all.push_back(Untranslated(path));
        event.Set("files", EventValue::Array(std::move(all)));
      }
      EventRecord::Instance().Post(event);
      if (answer.empty()) return kFalse;
      // The files are handed over only after the event is posted; if posting throws, the caller
      // gets kFalse and an untouched list.
      for (const std::wstring& path : answer) files.Append(IDFile(path));
      return kTrue;
    } catch (...) {
      return kFalse;
    }
  }

 private:
  std::vector<std::pair<PMString, PMString>> fFilters;
};

// A dialog made while dialogs are unavailable is not built, so the boss
// answers no interface and the object model creates nothing.
IPMUnknown* CreateOpenFileDialog(void* memory, IPMUnknown* boss) {
  {
    // The inner scope lets go of the lock before the factory builds the dialog. Availability is
    // read at creation, so a dialog that already exists still runs after it is switched off.
    DialogState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.available) return nullptr;
  }
  return ImplementationFactory<OpenFileDialog>::Create(memory, boss);
}

// The static object below runs this during static construction. The class entry refers to the
// implementation by its ID, which is registered just before it.
struct RegisterOpenFileDialog {
  RegisterOpenFileDialog() {
    RegisterImplementation(
        kHostPluginID, ImplementationEntry{kOpenFileDialogImpl, &CreateOpenFileDialog,
                                           &ImplementationFactory<OpenFileDialog>::Destroy,
                                           &ImplementationFactory<OpenFileDialog>::Size, 0, 0, 0});
    HostClass(kOpenFileDialogBoss, kInvalidClass, "kOpenFileDialogBoss")
        .Add(IID_IOPENFILEDIALOG, kOpenFileDialogImpl);
  }
} gRegisterOpenFileDialog;

}  // namespace

void OpenFileDialogAnswers::QueueFile(const PMString& path) { QueueFiles({path}); }

// Queues one answer for one dialog, however many paths it holds; an empty list is a cancel. Paths
// are made absolute here, before the lock is taken, so a later change of the current directory
// does not alter them.
void OpenFileDialogAnswers::QueueFiles(const std::vector<PMString>& paths) {
  Answer answer;
  for (const PMString& path : paths) answer.push_back(FullPath(path.GetWString()));
  DialogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.answers.push_back(std::move(answer));
}

void OpenFileDialogAnswers::QueueCancel() { QueueFiles({}); }

size_t OpenFileDialogAnswers::Pending() {
  DialogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.answers.size();
}

// Drops the waiting answers but leaves availability as it was.
void OpenFileDialogAnswers::Clear() {
  DialogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.answers.clear();
}

void OpenFileDialogAnswers::SetAvailable(bool available) {
  DialogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.available = available;
}

std::wstring FullPath(const std::wstring& path) {
  if (path.empty()) return path;
  // With no buffer, the call returns the size needed including the terminator; the second call
  // returns the length without it. For "C:\work\a.txt" that is 14, then 13, and the string is cut
  // to 13.
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  DWORD got = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  // A result as large as the buffer means the full path grew between the two calls, as when the
  // current directory changed. The path is then returned as given.
  if (got == 0 || got >= needed) return path;
  full.resize(got);
  return full;
}

}  // namespace host

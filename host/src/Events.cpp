/*
 * Records what happens in the host as events and passes each one on to listeners. An event is a
 * kind with named fields, whose values form a tree that can write itself as JSON. Post stores the
 * event in one record shared by the process, guarded by a mutex, and then calls the listeners with
 * the mutex released. The journal is such a listener: between Open and Close it writes each posted
 * event to a file as one line of JSON.
 */
#include "runtime/Events.h"

#include <windows.h>

#include <mutex>

#include "Json.h"

namespace host {

namespace {

// Writes the fields without the braces, in their stored order, as in "a":1,"b":2. The caller adds
// the braces.
void AppendJsonFields(std::string& out, const EventFields& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    json::Quote(fields[i].first, out);
    out.push_back(':');
    fields[i].second.AppendJson(out);
  }
}

// The pointer leads into fields, so it is good only until they are changed or destroyed. Null
// means there is no such name.
const EventValue* FindField(const EventFields& fields, const std::string& name) {
  for (const auto& f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

}  // namespace

EventValue EventValue::Array(std::vector<EventValue> items) {
  EventValue v;
  v.fKind = Kind::kArray;
  v.fItems = std::move(items);
  return v;
}

EventValue EventValue::Object(EventFields fields) {
  EventValue v;
  v.fKind = Kind::kObject;
  v.fFields = std::move(fields);
  return v;
}

const EventValue* EventValue::Find(const std::string& name) const {
  return FindField(fFields, name);
}

std::string EventValue::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

// Appends to one shared string as it goes down the tree, so nested values need no strings of their
// own to be joined.
void EventValue::AppendJson(std::string& out) const {
  switch (fKind) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBoolean:
      // Booleans are kept in fInteger too; only fKind tells true from 1.
      out += fInteger ? "true" : "false";
      break;
    case Kind::kInteger:
      out += std::to_string(fInteger);
      break;
    case Kind::kString:
      json::Quote(fString, out);
      break;
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < fItems.size(); ++i) {
        if (i) out.push_back(',');
        fItems[i].AppendJson(out);
      }
      out.push_back(']');
      break;
    case Kind::kObject:
      out.push_back('{');
      AppendJsonFields(out, fFields);
      out.push_back('}');
      break;
  }
}

bool EventValue::operator==(const EventValue& other) const {
  // Kinds must match first, so true never equals the integer 1 even though both are held in
  // fInteger.
  if (fKind != other.fKind) return false;
  switch (fKind) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
    case Kind::kInteger:
      return fInteger == other.fInteger;
    case Kind::kString:
      return fString == other.fString;
    case Kind::kArray:
      return fItems == other.fItems;
    case Kind::kObject:
      return fFields == other.fFields;
  }
  return false;
}

// A name appears once: setting it again replaces the value and keeps its place. Setting a=1, b=2,
// a=3 leaves a=3, b=2. Returning the event lets calls be chained.
HostEvent& HostEvent::Set(const std::string& name, EventValue value) {
  for (auto& f : fFields) {
    if (f.first == name) {
      f.second = std::move(value);
      return *this;
    }
  }
  fFields.emplace_back(name, std::move(value));
  return *this;
}

const EventValue* HostEvent::Find(const std::string& name) const {
  return FindField(fFields, name);
}

// A missing field and one of another kind both give the empty string; use Find to tell them apart.
// GetInteger and GetBoolean do the same with 0 and false.
std::string HostEvent::GetString(const std::string& name) const {
  const EventValue* v = Find(name);
  return v && v->GetKind() == EventValue::Kind::kString ? v->AsString() : std::string();
}

int64 HostEvent::GetInteger(const std::string& name) const {
  const EventValue* v = Find(name);
  return v && v->GetKind() == EventValue::Kind::kInteger ? v->AsInteger() : 0;
}

bool HostEvent::GetBoolean(const std::string& name) const {
  const EventValue* v = Find(name);
  return v && v->GetKind() == EventValue::Kind::kBoolean && v->AsBoolean();
}

// The kind comes first under "event", followed by the fields in the order they were first set. A
// field that is itself named "event" is left out, so the object has no repeated name.
std::string HostEvent::ToJson() const {
  std::string out = "{\"event\":";
  json::Quote(fKind, out);
  for (const auto& f : fFields) {
    if (f.first == "event") continue;  // the kind owns that name
    out.push_back(',');
    json::Quote(f.first, out);
    out.push_back(':');
    f.second.AppendJson(out);
  }
  out.push_back('}');
  return out;
}

// The mutex guards all the other members; every method of the record takes it before touching
// them.
struct EventRecord::Impl {
  mutable std::mutex lock;
  std::vector<HostEvent> events;
  std::vector<std::pair<int32, Listener>> listeners;
  int32 nextListener = 1;
};

EventRecord& EventRecord::Instance() {
  static EventRecord record;
  return record;
}

EventRecord::Impl& EventRecord::State() const {
  // Made on first use, which C++ guarantees to be thread-safe, and shared by every EventRecord.
  static Impl state;
  return state;
}

void EventRecord::Post(const HostEvent& event) {
  Impl& s = State();
  std::vector<std::pair<int32, Listener>> listeners;
  try {
    std::lock_guard<std::mutex> hold(s.lock);
    s.events.push_back(event);
    // Copied under the lock, so a listener may add or remove listeners during the calls without
    // upsetting the loop. One added now hears the next event, not this one.
    listeners = s.listeners;
  } catch (...) {
    return;  // out of memory: the event is lost, the host goes on
  }
  // Listeners run unlocked, so one may post events of its own.
  for (auto& l : listeners) {
    // An exception from one listener is swallowed, so the others and the code that posted still
    // carry on.
    try {
      l.second(event);
    } catch (...) {
    }
  }
}

int32 EventRecord::AddGuardedListener(Listener listener) {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // Ids start at 1 and are not handed out again after a removal. That leaves 0 free to mean no
  // listener, as the journal uses it.
  int32 id = s.nextListener++;
  s.listeners.emplace_back(id, std::move(listener));
  return id;
}

void EventRecord::RemoveListener(int32 id) {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it) {
    if (it->first == id) {
      s.listeners.erase(it);
      return;
    }
  }
}

size_t EventRecord::Count() const {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.events.size();
}

std::vector<HostEvent> EventRecord::Events() const {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // Returns a copy, so the caller can walk it unlocked while more events arrive.
  return s.events;
}

std::vector<HostEvent> EventRecord::OfKind(const std::string& kind) const {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  std::vector<HostEvent> found;
  for (const auto& e : s.events)
    if (e.Kind() == kind) found.push_back(e);
  return found;
}

// Forgets the events only; listeners stay and ids go on counting.
void EventRecord::Clear() {
  Impl& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.events.clear();
}

EventJournal::~EventJournal() { Close(); }

// Any earlier journal is closed first, so a failed Open leaves none open. CREATE_ALWAYS empties an
// existing file, and read sharing lets others follow it as it grows. Events posted before Open are
// not written.
bool EventJournal::Open(const PMString& path, std::string* error) {
  Close();
  HANDLE file = CreateFileW(path.GetUTF16Buffer(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error)
      *error = "cannot write the journal " + path.GetUtf8String() + " (error " +
               std::to_string(GetLastError()) + ")";
    return false;
  }
  // Stored only after the check for INVALID_HANDLE_VALUE, so a non-null fFile means an open
  // journal, which Close and Write rely on.
  fFile = file;
  fListener = EventRecord::Instance().AddListener([this](const HostEvent& e) { Write(e); });
  return true;
}

void EventJournal::Close() {
  if (!fFile) return;
  // The listener is taken out before the handle is closed, so later events are no longer sent
  // here. Clearing fFile makes a second Close do nothing.
  EventRecord::Instance().RemoveListener(fListener);
  CloseHandle(static_cast<HANDLE>(fFile));
  fFile = nullptr;
  fListener = 0;
}

void EventJournal::Write(const HostEvent& event) {
  if (!fFile) return;
  std::string line = event.ToJson();
  // The newline joins the text before the write, so each event goes out in a single call.
  line.push_back('\n');
  DWORD wrote = 0;
  WriteFile(static_cast<HANDLE>(fFile), line.data(), static_cast<DWORD>(line.size()), &wrote,
            nullptr);
}

}  // namespace host

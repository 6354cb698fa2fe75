#pragma once
// The host event record: everything the host shows a person (alerts,
// progress, dialogs, script runs, ...) becomes one HostEvent, recorded in
// order so that tests can read it back, and handed to listeners (the
// headless host prints events and writes them to its journal, one JSON
// object a line).
//
// An event is a kind ("alert", "progress", ...) and ordered named fields.
// A new kind needs nothing here: build a HostEvent and Post it.
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/Strings.h"
#include "host/Types.h"
#include "host/api.h"

namespace host {

class EventValue;
typedef std::vector<std::pair<std::string, EventValue>> EventFields;

// One field value: null, a boolean, an integer, a string (UTF-8), an array
// of values or an object of named values.
class HOST_API EventValue {
 public:
  enum class Kind { kNull, kBoolean, kInteger, kString, kArray, kObject };

  EventValue() = default;
  EventValue(std::nullptr_t) {}
  EventValue(bool b) : fKind(Kind::kBoolean), fInteger(b ? 1 : 0) {}
  template <typename T,
            typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                    int>::type = 0>
  EventValue(T n) : fKind(Kind::kInteger), fInteger(static_cast<int64>(n)) {}
  EventValue(const char* utf8)
      : fKind(utf8 ? Kind::kString : Kind::kNull), fString(utf8 ? utf8 : "") {}
  EventValue(std::string utf8) : fKind(Kind::kString), fString(std::move(utf8)) {}
  EventValue(const PMString& text) : fKind(Kind::kString), fString(text.GetUtf8String()) {}

  static EventValue Array(std::vector<EventValue> items);
  static EventValue Object(EventFields fields);

  Kind GetKind() const { return fKind; }
  bool IsNull() const { return fKind == Kind::kNull; }
  bool AsBoolean() const { return fInteger != 0; }
  int64 AsInteger() const { return fInteger; }
  const std::string& AsString() const { return fString; }
  const std::vector<EventValue>& AsArray() const { return fItems; }
  const EventFields& AsObject() const { return fFields; }
  // A field of an object value, or null.
  const EventValue* Find(const std::string& name) const;

  // Compact JSON. Text that is not valid UTF-8 comes out with U+FFFD in
  // place of the bad bytes, so that every line stays valid JSON.
  std::string ToJson() const;
  void AppendJson(std::string& out) const;

  bool operator==(const EventValue& other) const;
  bool operator!=(const EventValue& other) const { return !(*this == other); }

 private:
  Kind fKind = Kind::kNull;
  int64 fInteger = 0;
  std::string fString;
  std::vector<EventValue> fItems;
  EventFields fFields;
};

class HOST_API HostEvent {
 public:
  explicit HostEvent(std::string kind) : fKind(std::move(kind)) {}

  // Adds a field, or replaces the value of one of that name in place.
  HostEvent& Set(const std::string& name, EventValue value);

  const std::string& Kind() const { return fKind; }
  const EventFields& Fields() const { return fFields; }
  const EventValue* Find(const std::string& name) const;
  // Field readers for tests; a missing field reads as "", 0 or false.
  std::string GetString(const std::string& name) const;
  int64 GetInteger(const std::string& name) const;
  bool GetBoolean(const std::string& name) const;

  // One JSON object, without a line end: {"event":kind, fields...}.
  std::string ToJson() const;

 private:
  std::string fKind;
  EventFields fFields;
};

// The process's record of host events.
class HOST_API EventRecord {
 public:
  typedef std::function<void(const HostEvent&)> Listener;

  static EventRecord& Instance();

  // Records the event, then hands it to every listener in the order they
  // were added.
  void Post(const HostEvent& event);

  // Returns an id for RemoveListener. A listener that throws is skipped
  // for that event: the guard is built here, in the listener's own module,
  // because no exception may unwind through host.dll.
  int32 AddListener(Listener listener) {
    return AddGuardedListener([listener](const HostEvent& event) {
      try {
        listener(event);
      } catch (...) {
      }
    });
  }
  void RemoveListener(int32 id);

  size_t Count() const;
  std::vector<HostEvent> Events() const;
  std::vector<HostEvent> OfKind(const std::string& kind) const;
  void Clear();

 private:
  EventRecord() = default;
  int32 AddGuardedListener(Listener listener);
  struct Impl;
  Impl& State() const;
};

// Writes every event posted while it is open to a file, one JSON object a
// line (LF-terminated UTF-8), each line on disk as soon as it is posted.
class HOST_API EventJournal {
 public:
  EventJournal() = default;
  ~EventJournal();
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // Creates (or empties) the file; false with a message when it cannot.
  bool Open(const PMString& path, std::string* error);
  void Close();
  bool IsOpen() const { return fFile != nullptr; }

 private:
  void Write(const HostEvent& event);
  void* fFile = nullptr;
  int32 fListener = 0;
};

}  // namespace host

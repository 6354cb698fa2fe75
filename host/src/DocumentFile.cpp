// Document files (JSON) and the session's open documents.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Boss.h"
#include "Json.h"
#include "host/UniqueHandle.h"
#include "runtime/DocumentRuntime.h"

namespace host {

namespace {

// MultiByteToWideChar reports failure for a zero length, so an empty string is answered first, as
// valid. The first call only measures, and with MB_ERR_INVALID_CHARS it gives 0 for malformed
// UTF-8, which comes back as false with out empty.
bool Utf8ToWide(const std::string& in, std::wstring& out) {
  out.clear();
  if (in.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                      &out[0], n);
  return true;
}

// The same two calls as Utf8ToWide, measuring and then filling, but with no way to report failure:
// if the measuring call gives 0, the result is an empty string.
std::string WideToUtf8(const std::wstring& in) {
  if (in.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), &out[0], n, nullptr,
                        nullptr);
  return out;
}

std::string At(const json::Value& v) {
  return "line " + std::to_string(v.line) + ", column " + std::to_string(v.column) + ": ";
}

}  // namespace

namespace {

// False with the message in error; each step below answers the same way.
bool Fail(std::string& error, const json::Value& at, const std::string& why) {
  // Replaces whatever error held. The place is that of the value passed as at, so callers pass the
  // offending value, or the enclosing object when a member is missing.
  error = At(at) + why;
  return false;
}

// Both members may be absent, so "{}" passes and becomes an empty document. Any other name is
// refused, so a misspelt "frame" is reported instead of quietly losing its content.
bool CheckRoot(const json::Value& root, std::string& error) {
  if (root.kind != json::Value::kObject)
    return Fail(error, root, "a document is an object with \"stories\" and \"frames\"");
  for (const auto& m : root.members)
    if (m.first != "stories" && m.first != "frames")
      return Fail(error, m.second,
                  "unknown member \"" + m.first + "\" (expected \"stories\" or \"frames\")");
  return true;
}

// Stops at the first bad story. Those made before it stay in doc, which is harmless because
// ParseDocument then throws the whole document away.
bool ReadStories(const json::Value& stories, Document& doc, std::string& error) {
  if (stories.kind != json::Value::kObject)
    return Fail(error, stories, "\"stories\" is an object of story name to text");
  for (const auto& m : stories.members) {
    std::wstring storyText;
    if (m.second.kind != json::Value::kString)
      return Fail(error, m.second, "story \"" + m.first + "\": its text is a string");
    if (m.first.empty()) return Fail(error, m.second, "a story needs a name");
    // An empty text is valid here and makes an empty story; only the story's name has to be
    // non-empty.
    if (!Utf8ToWide(m.second.text, storyText))
      return Fail(error, m.second, "story \"" + m.first + "\": the text is not valid UTF-8");
    if (!doc.NewStory(m.first, storyText))
      return Fail(error, m.second, "story \"" + m.first + "\" could not be made");
  }
  return true;
}

// A text frame's story and capacity; which names the frame in messages.
bool ReadTextFrame(const json::Value& f, const std::string& which, Document& doc,
                   std::string& error) {
  // Not checked for null here: ReadFrame has already made sure that "name" is a non-empty string,
  // and this method must be called only after that.
  const json::Value* nameV = f.Find("name");
  const json::Value* storyV = f.Find("story");
  const json::Value* capV = f.Find("capacity");
  if (!storyV || storyV->kind != json::Value::kString)
    return Fail(error, storyV ? *storyV : f, which + ": a text frame names its \"story\"");
  // Finds only stories that are already in doc, which is why ParseDocument reads "stories" before
  // "frames".
  UID story = doc.FindStory(storyV->text);
  if (!story)
    return Fail(error, *storyV, which + ": story \"" + storyV->text + "\" is not in \"stories\"");
  // -1 stands for no capacity given. ToJson leaves the member out for negative values, while 0 is
  // a real capacity and is written.
  int32 capacity = -1;
  if (capV) {
    // The range is checked before the cast because converting an out-of-range double to int32 is
    // undefined. 12 passes, 12.5 fails as its floor is 12, and 2147483648 fails as it is one above
    // 0x7FFFFFFF. A NaN would fail too, since it never equals its own floor.
    if (capV->kind != json::Value::kNumber || capV->number < 0 || capV->number > 0x7FFFFFFF ||
        std::floor(capV->number) != capV->number)
      return Fail(error, *capV,
                  which + ": \"capacity\" is a whole number of characters, 0 or more");
    capacity = static_cast<int32>(capV->number);
  }
  if (!doc.NewTextFrame(nameV->text, story, capacity))
    return Fail(error, f, which + " could not be made");
  return true;
}

// Checks run from the general to the particular: object, member names, name, kind, and then what
// that kind allows. The frame is made only when all of them have passed.
bool ReadFrame(const json::Value& f, int index, Document& doc, std::string& error) {
  std::string which = "frame " + std::to_string(index);
  if (f.kind != json::Value::kObject) return Fail(error, f, which + " is not an object");
  // This list covers both kinds of frame, so "story" on a picture frame gets past it and is
  // refused further down with a clearer message.
  for (const auto& m : f.members)
    if (m.first != "name" && m.first != "kind" && m.first != "story" && m.first != "capacity")
      return Fail(error, m.second, which + ": unknown member \"" + m.first + "\"");
  const json::Value* nameV = f.Find("name");
  if (!nameV || nameV->kind != json::Value::kString || nameV->text.empty())
    return Fail(error, nameV ? *nameV : f, which + " needs a \"name\" (a non-empty string)");
  // From here on messages carry the name as well as the number, as in: frame 2 ("Body").
  which += " (\"" + nameV->text + "\")";
  // Frame names are unique within a document; the second of two equal names is the one reported.
  if (doc.FindFrame(nameV->text))
    return Fail(error, *nameV, which + ": the name is taken by an earlier frame");
  const json::Value* kindV = f.Find("kind");
  if (!kindV || kindV->kind != json::Value::kString ||
      (kindV->text != "text" && kindV->text != "picture"))
    return Fail(error, kindV ? *kindV : f, which + ": \"kind\" is \"text\" or \"picture\"");
  if (kindV->text == "text") return ReadTextFrame(f, which, doc, error);
  const json::Value* storyV = f.Find("story");
  const json::Value* capV = f.Find("capacity");
  // Refused rather than ignored, because ToJson writes neither member for a picture frame and the
  // values would vanish at the next save.
  if (storyV || capV)
    return Fail(error, storyV ? *storyV : *capV,
                which + ": a picture frame has no \"story\" or \"capacity\"");
  doc.NewPictureFrame(nameV->text);
  return true;
}

bool ReadFrames(const json::Value& frames, Document& doc, std::string& error) {
  if (frames.kind != json::Value::kArray)
    return Fail(error, frames, "\"frames\" is a list of frames");
  int index = 0;
  // Raised before the call, so messages count frames from 1. The frames are made in list order.
  for (const json::Value& f : frames.items)
    if (!ReadFrame(f, ++index, doc, error)) return false;
  return true;
}

}  // namespace

// Gives null with error set, or a document the caller owns. It doesn't add the document to the
// open ones; OpenDocumentFile and OpenDocumentText do that.
Document* ParseDocument(const std::string& name, const std::string& text, std::string& error) {
  json::Value root;
  if (!json::Parse(text, root, error) || !CheckRoot(root, error)) return nullptr;
  // Held by unique_ptr until the end, so a failed step or an exception frees the half-built
  // document.
  std::unique_ptr<Document> doc(new Document(name));
  // Stories come first whatever their order in the text, because each text frame looks its story
  // up by name.
  const json::Value* stories = root.Find("stories");
  if (stories && !ReadStories(*stories, *doc, error)) return nullptr;
  const json::Value* frames = root.Find("frames");
  if (frames && !ReadFrames(*frames, *doc, error)) return nullptr;
  return doc.release();
}

// Writes the form that ParseDocument reads, with the same member names and kinds. An empty
// document gives "stories" as {} and "frames" as [], since the closing brackets move to their own
// line only after at least one entry.
std::string Document::ToJson() const {
  std::string out = "{ \"stories\": {";
  bool first = true;
  for (UID s : Stories()) {
    // The separator goes before each entry, so no comma follows the last one, which JSON forbids.
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::Quote(StoryName(s), out);
    out += ": ";
    json::Quote(WideToUtf8(StoryText(s)), out);
  }
  out += first ? "}," : "\n  },";
  out += "\n  \"frames\": [";
  first = true;
  for (UID f : Frames()) {
    out += first ? "\n    { \"name\": " : ",\n    { \"name\": ";
    first = false;
    json::Quote(FrameName(f), out);
    if (IsTextFrame(f)) {
      out += ", \"kind\": \"text\", \"story\": ";
      // Frames refer to stories by name, not by UID, so the file doesn't depend on the UIDs of
      // this session.
      json::Quote(StoryName(StoryOfFrame(f)), out);
      if (FrameCapacity(f) >= 0) out += ", \"capacity\": " + std::to_string(FrameCapacity(f));
    } else {
      out += ", \"kind\": \"picture\"";
    }
    out += " }";
  }
  out += first ? "] }\n" : "\n  ] }\n";
  return out;
}

// --- files ------------------------------------------------------------------

namespace {

std::string Narrow(const std::wstring& path) { return WideToUtf8(path); }

// Call it straight after the failing call: GetLastError is read first, before anything here can
// replace the code.
std::string LastError() {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it must go back through LocalFree. IGNORE_INSERTS is needed because no arguments
  // are passed for placeholders in the message.
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string why = text ? WideToUtf8(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages tend to end in a full stop and a line break; both are cut so the text can
  // stand inside a longer message.
  while (!why.empty() &&
         (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
    why.pop_back();
  return why;
}

// Sharing is for reading only, so nobody can open the file for writing while it is being read.
bool ReadWholeFile(const std::wstring& path, std::string& out, std::string& error) {
  const UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = Narrow(path) + ": " + LastError();
    return false;
  }
  LARGE_INTEGER size;
  // The limit is 67,108,864 bytes and a file of exactly that size is refused. This also keeps the
  // size well within the DWORD that ReadFile takes.
  bool ok = GetFileSizeEx(file.Get(), &size) && size.QuadPart < (64 << 20);
  if (!ok) error = Narrow(path) + ": cannot read it (too large, or its size is unknown)";
  if (ok) {
    out.assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // An empty file is a success without a read. Otherwise a short read counts as failure, so a
    // caller never gets part of a file.
    ok = out.empty() ||
         (ReadFile(file.Get(), &out[0], static_cast<DWORD>(out.size()), &got, nullptr) &&
          got == out.size());
    if (!ok) error = Narrow(path) + ": " + LastError();
  }
  return ok;
}

// Written beside the target and moved over it, so a failed save leaves the
// old file whole.
bool WriteWholeFile(const std::wstring& path, const std::string& data, std::string& error) {
  // In the same folder as the target, so the move is a rename within one volume: "a.json" is
  // written as "a.json.saving".
  std::wstring temp = path + L".saving";
  UniqueFile file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = Narrow(path) + ": " + LastError();
    return false;
  }
  DWORD put = 0;
  bool ok = WriteFile(file.Get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr) &&
            put == data.size();
  // The error is read before the handle is closed, as closing could change it.
  if (!ok) error = Narrow(path) + ": " + LastError();
  // The handle was opened without sharing, so the move would fail while it is still open.
  file.Reset();  // closed before it is moved or deleted
  if (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = Narrow(path) + ": " + LastError();
    ok = false;
  }
  // On failure the temporary file is removed and the target has not been touched.
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

// "C:\docs\a.json" gives "a.json"; a path without separators is returned whole.
std::string BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// The session's documents, oldest first; the last is the front one.
std::vector<Document*>& Docs() {
  // Allocated once and never freed, so the list stays usable while other static objects are
  // destroyed at exit.
  static std::vector<Document*>* docs = new std::vector<Document*>;
  return *docs;
}

}  // namespace

namespace detail {

std::string DataBaseName(const IDataBase* db) {
  // The cast reads the object, so db must be null or still alive. Null, or a database that is not
  // a Document, gives an empty name.
  const Document* doc = dynamic_cast<const Document*>(db);
  return doc ? doc->Name() : std::string();
}

// Compares addresses only and never looks inside db, so it can be asked about a pointer whose
// document may already be closed.
bool IsOpenDataBase(const IDataBase* db) {
  for (Document* d : Docs())
    if (d == db) return true;
  return false;
}

// Newest first. The loop ends because CloseDocument takes each document out of the list.
void CloseAllDocuments() {
  while (!Docs().empty()) CloseDocument(Docs().back());
}

}  // namespace detail

Document* NewDocument(const std::string& name) {
  try {
    std::unique_ptr<Document> doc(new Document(name));
    // Listed before release: if push_back throws, the unique_ptr still owns the document and frees
    // it. The two open functions below rely on the same order.
    Docs().push_back(doc.get());
    return doc.release();
  } catch (...) {
    return nullptr;
  }
}

// On success the session owns the document, and the pointer is good until CloseDocument. The new
// document becomes the front one.
Document* OpenDocumentFile(const std::wstring& path, std::string& error) {
  try {
    std::string text;
    if (!ReadWholeFile(path, text, error)) return nullptr;
    std::unique_ptr<Document> doc(ParseDocument(BaseName(path), text, error));
    if (!doc) {
      // ParseDocument knows only the place in the text, so the path is put in front here;
      // ReadWholeFile has already added it to its own errors.
      error = Narrow(path) + ": " + error;
      return nullptr;
    }
    Docs().push_back(doc.get());
    return doc.release();
  } catch (...) {
    error = Narrow(path) + ": out of memory";
    return nullptr;
  }
}

Document* OpenDocumentText(const std::string& name, const std::string& json, std::string& error) {
  try {
    std::unique_ptr<Document> doc(ParseDocument(name, json, error));
    if (!doc) return nullptr;
    Docs().push_back(doc.get());
    return doc.release();
  } catch (...) {
    error = name + ": out of memory";
    return nullptr;
  }
}

bool SaveDocumentFile(const Document* doc, const std::wstring& path, std::string& error) {
  if (!doc) {
    error = "no document to save";
    return false;
  }
  try {
    return WriteWholeFile(path, doc->ToJson(), error);
  } catch (...) {
    error = Narrow(path) + ": out of memory";
    return false;
  }
}

void SelectionDocumentClosing(Document* doc);

// Null, or a document that is not open, is ignored, so closing twice does no harm as long as the
// address has not been reused.
void CloseDocument(Document* doc) {
  auto& docs = Docs();
  auto it = std::find(docs.begin(), docs.end(), doc);
  if (it == docs.end()) return;
  // Told first, while the document is still alive and listed, so that the selection can let go of
  // it.
  SelectionDocumentClosing(doc);
  docs.erase(it);
  delete doc;
}

Document* FrontDocument() { return Docs().empty() ? nullptr : Docs().back(); }
// A copy, so the caller can close documents while walking it; the pointers to those closed are
// then dead.
std::vector<Document*> OpenDocuments() { return Docs(); }

}  // namespace host

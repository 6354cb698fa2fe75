#pragma once
// Documents and the selection, as the headless host and tests make them.
//
// Document files are JSON:
//   { "stories": { "s1": "First paragraph\rSecond" },
//     "frames": [ { "name": "A", "kind": "text", "story": "s1", "capacity": 40 },
//                 { "name": "B", "kind": "text", "story": "s1" },
//                 { "name": "P", "kind": "picture" } ] }
// Text frames naming the same story are threaded in the order listed; each
// shows "capacity" characters of the story, the last one (or one without a
// capacity) the rest. The story's end-of-story character is not in the file.
#include <string>
#include <vector>

#include "host/Documents.h"
#include "host/Selection.h"
#include "host/Text.h"

namespace host {

class HOST_API Document final : public IDataBase {
 public:
  explicit Document(const std::string& name);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  IPMUnknown* Instantiate(UID uid, PMIID interfaceID) const override;
  bool16 IsValidUID(UID uid) const override;
  ClassID GetClass(UID uid) const override;
  UID GetRootUID() const override;

  const std::string& Name() const;

  // Building. Names are unique per kind; each answers kInvalidUID on a clash.
  UID NewStory(const std::string& name, const std::wstring& text);
  // Threads a text frame after the story's other frames; capacity -1: the rest.
  UID NewTextFrame(const std::string& name, UID story, int32 capacity = -1);
  UID NewPictureFrame(const std::string& name);

  UID FindFrame(const std::string& name) const;
  UID FindStory(const std::string& name) const;
  std::vector<UID> Frames() const;   // in document order
  std::vector<UID> Stories() const;  // in document order
  std::string FrameName(UID frame) const;
  std::string StoryName(UID story) const;
  bool IsTextFrame(UID frame) const;
  UID StoryOfFrame(UID frame) const;                // kInvalidUID for picture frames
  std::vector<UID> FramesOfStory(UID story) const;  // threading order
  int32 FrameCountOfStory(UID story) const;
  UID FrameOfStoryAt(UID story, int32 index) const;  // kInvalidUID past the end
  int32 FrameCapacity(UID frame) const;              // -1: the rest
  // Which part of its story a text frame shows: [start, start + span).
  bool FrameSpan(UID frame, TextIndex& start, int32& span) const;
  int32 FrameOfIndex(UID story, TextIndex at) const;  // position in FramesOfStory, or -1
  UID ColumnOfFrame(UID frame) const;                 // a text frame's text content
  UID FrameOfColumn(UID column) const;

  std::wstring StoryText(UID story) const;            // without the end-of-story character
  const std::wstring& StoryTextRef(UID story) const;  // the same, valid until the story changes
  int32 StoryLength(UID story) const;                 // with it; 0 for no story
  // Deletes count characters at start and puts text there; the end-of-story
  // character cannot be deleted. kFailure when the range does not fit.
  ErrorCode EditStory(UID story, TextIndex start, int32 count, const std::wstring& text);

  // The file form above.
  std::string ToJson() const;

  struct Impl;

 private:
  Impl* fImpl;
};

// Parses the file form; on bad input answers null with a message that says
// where and what.
HOST_API Document* ParseDocument(const std::string& name, const std::string& json,
                                 std::string& error);

// --- the session's documents ----------------------------------------------
// The session owns them; the newest opened or made is the front document.

HOST_API Document* NewDocument(const std::string& name);
HOST_API Document* OpenDocumentFile(const std::wstring& path, std::string& error);
// The same from the file's text, under the given name.
HOST_API Document* OpenDocumentText(const std::string& name, const std::string& json,
                                    std::string& error);
HOST_API bool SaveDocumentFile(const Document* doc, const std::wstring& path, std::string& error);
HOST_API void CloseDocument(Document* doc);  // also drops a selection in it
HOST_API Document* FrontDocument();
HOST_API std::vector<Document*> OpenDocuments();

// --- the selection ---------------------------------------------------------

struct SelectionState {
  ISelectionManager::Kind kind = ISelectionManager::kNothing;
  Document* document = nullptr;
  std::vector<UID> items;   // layout: the page items, in selection order
  UID story = kInvalidUID;  // text
  TextIndex start = 0, end = 0;
  // The concrete selection bosses made active, in the order the integrator
  // lists them. Empty: the kind's own (layout or text selection boss).
  std::vector<ClassID> concreteBosses;
};

HOST_API bool SetSelection(const SelectionState& selection, std::string& error);
HOST_API void SelectNothing();
HOST_API bool SelectFrames(Document* doc, const std::vector<UID>& items, std::string& error);
// A caret (start == end) or a range in a story, at story indices 0 .. length-1.
HOST_API bool SelectText(Document* doc, UID story, TextIndex start, TextIndex end,
                         std::string& error);
HOST_API SelectionState CurrentSelection();

// The same by the names a batch of commands uses; a name that is not there
// is reported by name. No names: nothing selected.
HOST_API bool SelectFramesByName(Document* doc, const std::vector<std::string>& names,
                                 std::string& error);
// A caret or range in the story that the named text frame shows.
HOST_API bool SelectTextInFrame(Document* doc, const std::string& frame, TextIndex start,
                                TextIndex end, std::string& error);
// The text of the story the named text frame shows, without its end-of-story
// character.
HOST_API bool StoryTextOfFrame(const Document* doc, const std::string& frame, std::wstring& text,
                               std::string& error);

}  // namespace host

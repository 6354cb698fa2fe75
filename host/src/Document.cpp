// Documents: objects by UID, page items, stories and their threading.
#include <algorithm>
#include <map>

#include "Boss.h"
#include "host/Strings.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/ObjectRuntime.h"

namespace host {

using detail::Boss;
using detail::HostImpl;

// The document's tables, all keyed by UID. They must agree with each other: a text frame's story
// lists that frame in its frames, and columns is the reverse of Frame::column. The interface
// classes below keep no copies, so a change here shows in their next answer.
struct Document::Impl {
  struct Story {
    std::string name;
    std::wstring text;        // without the end-of-story character
    std::vector<UID> frames;  // threading order
  };
  struct Frame {
    std::string name;
    UID column = kInvalidUID;  // the text content
    UID story = kInvalidUID;   // kInvalidUID: a picture frame
    // A negative capacity means no limit: SpanAt then gives the frame all the text that is left.
    int32 capacity = -1;
    bool IsText() const { return story != kInvalidUID; }
  };
  std::string name;
  // Rises by one for each object made and is never turned back, so a UID is not used twice within
  // a document.
  UID next = 1;
  UID root = kInvalidUID;
  std::map<UID, IPMUnknown*> objects;  // every boss, held as owner
  std::map<UID, Story> stories;
  std::map<UID, Frame> frames;
  std::map<UID, UID> columns;  // column -> frame
  // Creation order, which Frames and Stories return and the searches by name follow.
  std::vector<UID> frameOrder, storyOrder;

  // The UID is used up only once the boss exists, so a failed creation leaves the tables and the
  // counter as they were. The document holds the owner's reference until its destructor gives it
  // up.
  UID Add(Document* doc, ClassID cls) {
    UID uid = next;
    IPMUnknown* boss = NewOwnedBoss(cls, doc, uid);
    if (!boss) return kInvalidUID;
    ++next;
    objects[uid] = boss;
    return uid;
  }
  const Story* FindStory(UID uid) const {
    auto it = stories.find(uid);
    return it == stories.end() ? nullptr : &it->second;
  }
  const Frame* FindFrame(UID uid) const {
    auto it = frames.find(uid);
    return it == frames.end() ? nullptr : &it->second;
  }
  // Which part of the story frame i shows: each frame its capacity, the
  // last one the rest. Counted without allocating, as it serves plug-in calls.
  bool SpanAt(const Story& s, size_t i, TextIndex& start, int32& span) const {
    if (i >= s.frames.size()) return false;
    // The end-of-story character is not stored in text but takes one position, so even an empty
    // story has one to show.
    int32 remaining = static_cast<int32>(s.text.size()) + 1;
    TextIndex at = 0;
    // Needs no end condition: i was checked against the size above, so k reaches it and returns.
    for (size_t k = 0;; ++k) {
      auto f = frames.find(s.frames[k]);
      int32 cap = f == frames.end() ? -1 : f->second.capacity;
      // Take 10 characters, so 11 positions, in frames with capacities 4, 4 and 1. The spans are
      // 4, 4 and 3, starting at 0, 4 and 8, as the last frame's own capacity is ignored. A frame
      // without a limit before the end leaves spans of 0 to those after it.
      int32 n = (k + 1 == s.frames.size() || cap < 0) ? remaining : std::min(cap, remaining);
      if (k == i) {
        start = at;
        span = n;
        return true;
      }
      at += n;
      remaining -= n;
    }
  }
};

namespace {

enum : ImplementationID {
  kDocumentImpl = 0x0B40,
  kFrameDataImpl,
  kFrameHierarchyImpl,
  kColumnHierarchyImpl,
  kTextColumnImpl,
  kTextModelImpl,
  kTextModelCmdsImpl,
  kEditTextCmdImpl,
};

// An unchecked downcast, right only because the databases passed here are Documents. Null stays
// null, which is how the callers notice an object whose document has closed.
Document* DocOf(IDataBase* db) { return static_cast<Document*>(db); }

// Each document object's interfaces are views over its document's tables;
// an object still held after its document closed answers as empty.
class FrameData : public HostImpl<IFrameData> {
 public:
  using HostImpl::HostImpl;
  bool16 IsTextFrame() const override { return Doc() && Doc()->IsTextFrame(OwnUID()); }
  bool16 IsGraphicFrame() const override { return Doc() && !Doc()->IsTextFrame(OwnUID()); }
  bool16 HasContent() const override { return GetContentUID() != kInvalidUID; }
  UID GetContentUID() const override { return GetTextContentUID(); }
  UID GetTextContentUID() const override {
    if (!Doc() || !Doc()->IsTextFrame(OwnUID())) return kInvalidUID;
    // Asks the hierarchy on the same boss, so both interfaces name the same column. The pointer is
    // only peeked at and is not released here.
    IHierarchy* h = static_cast<IHierarchy*>(PeekInterface(fBoss, IID_IHIERARCHY));
    return h ? h->GetChildUID(0) : UID(kInvalidUID);
  }

 private:
  Document* Doc() const { return DocOf(OwnDataBase()); }
};

// Frames sit under the document; a text frame's one child is its column.
class FrameHierarchy : public HostImpl<IHierarchy> {
 public:
  using HostImpl::HostImpl;
  // Only index 0 of a text frame has a child; any other request gets an invalid UID and so null.
  IHierarchy* QueryChild(int32 index) const override {
    UID child = GetChildUID(index);
    return child ? static_cast<IHierarchy*>(
                       InstantiateInterface(OwnDataBase(), child, IID_IHIERARCHY))
                 : nullptr;
  }
  // The parent is the document's root, whose class is registered below without a hierarchy.
  // GetParentUID can name it, but there is no interface to hand out.
  IHierarchy* QueryParent() const override { return nullptr; }
  UID GetParentUID() const override {
    return OwnDataBase() ? OwnDataBase()->GetRootUID() : UID(kInvalidUID);
  }
  int32 GetChildCount() const override { return GetChildUID(0) != kInvalidUID ? 1 : 0; }
  UID GetChildUID(int32 index) const override;
  UID GetUID() const override { return OwnUID(); }
};

class ColumnHierarchy : public HostImpl<IHierarchy> {
 public:
  using HostImpl::HostImpl;
  IHierarchy* QueryChild(int32) const override { return nullptr; }
  IHierarchy* QueryParent() const override {
    UID parent = GetParentUID();
    return parent ? static_cast<IHierarchy*>(
                        InstantiateInterface(OwnDataBase(), parent, IID_IHIERARCHY))
                  : nullptr;
  }
  UID GetParentUID() const override;
  int32 GetChildCount() const override { return 0; }
  UID GetChildUID(int32) const override { return kInvalidUID; }
  UID GetUID() const override { return OwnUID(); }
};

class TextColumn : public HostImpl<ITextColumn> {
 public:
  using HostImpl::HostImpl;
  // Goes from column to frame to story and adds up the spans on each call. Nothing is cached, so
  // an edit or a newly threaded frame counts at once. Zero stands for both a start of 0 and a
  // column that can't be resolved.
  int32 TextStart() const override {
    TextIndex start = 0;
    int32 span = 0;
    return Doc() && Doc()->FrameSpan(GetFrameUID(), start, span) ? start : 0;
  }
  int32 TextSpan() const override {
    TextIndex start = 0;
    int32 span = 0;
    return Doc() && Doc()->FrameSpan(GetFrameUID(), start, span) ? span : 0;
  }
  int32 GetCapacity() const override { return Doc() ? Doc()->FrameCapacity(GetFrameUID()) : -1; }
  UID GetFrameUID() const override;
  UID GetTextModelUID() const override {
    return Doc() ? Doc()->StoryOfFrame(GetFrameUID()) : UID(kInvalidUID);
  }

 private:
  Document* Doc() const { return DocOf(OwnDataBase()); }
};

class TextModel : public HostImpl<ITextModel> {
 public:
  using HostImpl::HostImpl;
  UIDRef GetStoryRef() const override {
    return OwnDataBase() ? UIDRef(OwnDataBase(), OwnUID()) : UIDRef::gNull;
  }
  int32 GetFrameCount() const override { return Doc() ? Doc()->FrameCountOfStory(OwnUID()) : 0; }
  UIDRef GetFrame(int32 index) const override {
    UID frame = Doc() ? Doc()->FrameOfStoryAt(OwnUID(), index) : UID(kInvalidUID);
    return frame ? UIDRef(OwnDataBase(), frame) : UIDRef::gNull;
  }
  int32 FindFrame(TextIndex at) const override {
    return Doc() ? Doc()->FrameOfIndex(OwnUID(), at) : -1;
  }
  TextIndex GetFrameStart(int32 index) const override {
    TextIndex start = 0;
    int32 span = 0;
    UIDRef f = GetFrame(index);
    // GetFrame returns gNull when there is no document, so Doc() is not null by the time FrameSpan
    // is called. GetFrameSpan relies on the same order.
    return f != UIDRef::gNull && Doc()->FrameSpan(f.GetUID(), start, span) ? start : 0;
  }
  int32 GetFrameSpan(int32 index) const override {
    TextIndex start = 0;
    int32 span = 0;
    UIDRef f = GetFrame(index);
    return f != UIDRef::gNull && Doc()->FrameSpan(f.GetUID(), start, span) ? span : 0;
  }
  // Copies positions, not just stored characters, and returns how many it wrote; no terminator is
  // added. For the text "abc", start 2, count 10 and a buffer of 8, the length is 4 and n is 2:
  // the "c" and the end of story.
  int32 CopyText(TextIndex start, int32 count, UTF16TextChar* buffer,
                 int32 bufferSize) const override {
    if (!Doc() || !buffer || bufferSize <= 0 || start < 0 || count <= 0) return 0;
    const std::wstring& text = Doc()->StoryTextRef(OwnUID());
    int32 length = static_cast<int32>(text.size()) + 1;  // and the end of story
    if (start >= length) return 0;
    // Comparing against length - start, known to be positive here, avoids adding start and count,
    // which could overflow.
    int32 n = std::min({count, bufferSize, length - start});
    for (int32 i = 0; i < n; ++i)
      buffer[i] =
          start + i < length - 1 ? text[static_cast<size_t>(start + i)] : kTextChar_EndOfStory;
    return n;
  }
  // Returns the end-of-story character at the position just after the text, and 0 beyond it or for
  // a negative index.
  UTF16TextChar GetChar(TextIndex at) const override {
    UTF16TextChar c = 0;
    return CopyText(at, 1, &c, 1) == 1 ? c : UTF16TextChar(0);
  }
  // The same character value ends paragraphs inside the text. The one added is for the last
  // paragraph, which the unstored end of story closes, so an empty story counts as one and a text
  // with two breaks as three.
  int32 CountParagraphs() const override {
    if (!Doc()) return 0;
    const std::wstring& text = Doc()->StoryTextRef(OwnUID());
    return static_cast<int32>(std::count(text.begin(), text.end(), kTextChar_EndOfStory)) + 1;
  }
  int32 TotalLength() const override { return Doc() ? Doc()->StoryLength(OwnUID()) : 0; }

 private:
  Document* Doc() const { return DocOf(OwnDataBase()); }
};

}  // namespace

// --- commands ---------------------------------------------------------------

namespace {

// One edit of a story: delete count characters at start, then put the text
// there. Checked again when it runs, since the story may have changed.
class EditTextCmd : public HostImpl<ICommand> {
 public:
  using HostImpl::HostImpl;
  // Must be called before the command is processed. The name is kept as a bare pointer, so it has
  // to outlive the command; TextModelCmds passes string literals.
  void Set(const char* name, const UIDRef& story, TextIndex start, int32 count,
           const ITextModelCmds::Text& text) {
    fName = name;
    fStory = story;
    fStart = start;
    fCount = count;
    fText = text;
  }
  const char* GetCommandName() const override { return fName; }
  UIDRef GetTarget() const override { return fStory; }
  State GetCommandState() const override { return fState; }
  ErrorCode GetCommandError() const override { return fError; }

 protected:
  // Runs at most once: the state leaves kNotDone for kDone or kFailed, and a further call is
  // refused without touching the stored result.
  ErrorCode Do() override {
    if (fState != kNotDone) return kFailure;
    fError = kFailure;
    // The command may outlive its document, so the pointer is looked up among the live documents
    // before it is used.
    if (detail::IsLiveDataBase(fStory.GetDataBase())) {
      try {
        std::wstring text;
        // Without text the string stays empty and the edit is a plain deletion.
        if (fText) text.assign(fText->GetUTF16Buffer(), static_cast<size_t>(fText->CharCount()));
        fError = DocOf(fStory.GetDataBase())->EditStory(fStory.GetUID(), fStart, fCount, text);
      } catch (...) {
        fError = kOutOfMemoryError;
      }
    }
    fState = fError == kSuccess ? kDone : kFailed;
    return fError;
  }

 private:
  const char* fName = "";
  UIDRef fStory;
  TextIndex fStart = 0;
  int32 fCount = 0;
  ITextModelCmds::Text fText;
  State fState = kNotDone;
  // Reads as success before the command has run, so GetCommandState has to be consulted along with
  // it.
  ErrorCode fError = kSuccess;
};

class TextModelCmds : public HostImpl<ITextModelCmds> {
 public:
  using HostImpl::HostImpl;
  // The methods below only build commands; the story changes when CmdUtils processes one. Each
  // goes through Make, so each may return null.
  ICommand* InsertCmd(TextIndex at, const Text& data) override {
    return Make("Insert Text", at, 0, data);
  }
  ICommand* AppendCmd(const Text& data) override {
    // Length() - 1 is the position of the end-of-story character, so the text goes in just before
    // it. If the document has closed, Length() is 0 and Make refuses.
    return Make("Insert Text", Length() - 1, 0, data);
  }
  // The count leaves out the end-of-story character, which can't be deleted.
  ICommand* ClearCmd() override { return Make("Delete Text", 0, Length() - 1, Text()); }
  ICommand* InsertParagraphBreakCmd(TextIndex at) override {
    Text br;
    try {
      br.reset(new WideString(L"\r"));
    } catch (...) {
      return nullptr;
    }
    return Make("Insert Text", at, 0, br);
  }
  ICommand* ReplaceAllCmd(const Text& data) override {
    return Make("Replace Text", 0, Length() - 1, data);
  }
  ICommand* DeleteCmd(TextIndex start, int32 length, bool16 extendToParagraphs) override {
    // Widens the range to whole paragraphs. Writing a break as |, take "ab|cd|ef" with start 4 and
    // length 0: start moves back to 3, end forward to 5 and then past the break to 6, so "cd|"
    // goes. The last paragraph has no break of its own, so deleting "ef" leaves the one before it.
    if (extendToParagraphs && Doc() && start >= 0 && length >= 0) {
      const std::wstring& text = Doc()->StoryTextRef(OwnUID());
      TextIndex end = start + length;
      // The upper bound on start keeps text[start - 1] within the string. A start past the end is
      // left alone here and refused by Make.
      while (start > 0 && start <= static_cast<TextIndex>(text.size()) &&
             text[start - 1] != kTextChar_EndOfStory)
        --start;
      while (end < static_cast<TextIndex>(text.size()) && text[end] != kTextChar_EndOfStory) ++end;
      if (end < static_cast<TextIndex>(text.size())) ++end;  // the paragraph's own return
      length = end - start;
    }
    return Make("Delete Text", start, length, Text());
  }
  ICommand* DeleteRangeCmd(const RangeData& range) override {
    return Make("Delete Text", range.Start(), range.Length(), Text());
  }
  ICommand* ReplaceTextCmd(TextIndex start, int32 length, const Text& data) override {
    return Make("Replace Text", start, length, data);
  }
  // An empty range deletes nothing, so the command is named as an insertion; the edit itself is
  // the same either way.
  ICommand* ReplaceCmd(const RangeData& range, const Text& data, const TextAttributes*) override {
    return Make(range.IsCaret() ? "Insert Text" : "Replace Text", range.Start(), range.Length(),
                data);
  }

 private:
  Document* Doc() const { return DocOf(OwnDataBase()); }
  int32 Length() const { return Doc() ? Doc()->StoryLength(OwnUID()) : 0; }
  // Null when the range does not fit the story as it is now.
  ICommand* Make(const char* name, TextIndex start, int32 count, const Text& data) {
    int32 length = Length();
    // For "hello" the length is 6. Start 5 with count 0 is allowed and appends; start 3 takes a
    // count of 2 at most, since 3 would reach the end-of-story character. Subtracting start rather
    // than adding count avoids overflow. A length of 0 means there is no story.
    if (length <= 0 || start < 0 || count < 0 || start > length - 1 || count > length - 1 - start)
      return nullptr;
    ICommand* cmd = static_cast<ICommand*>(NewBoss(kEditTextCmdBoss, IID_ICOMMAND));
    // ICommand has no way to pass the edit's details, so the concrete class is needed to call Set.
    EditTextCmd* edit = dynamic_cast<EditTextCmd*>(cmd);
    if (!edit) {
      // On success the reference from NewBoss passes to the caller; here no one else will receive
      // it, so it is given back.
      if (cmd) cmd->Release();
      return nullptr;
    }
    edit->Set(name, UIDRef(OwnDataBase(), OwnUID()), start, count, data);
    return cmd;
  }
};

}  // namespace

// The number of SequenceContext objects alive at the moment, so nested sequences count up and back
// down.
int gSequenceDepth = 0;

}  // namespace host

// CmdUtils is the command's friend; code in namespace host is not.
ErrorCode CmdUtils::ProcessCommand(ICommand* command) {
  // A command that is null or has already run fails here, and its recorded state and error stay as
  // they were.
  if (!command || command->GetCommandState() != ICommand::kNotDone) return kFailure;
  return command->Do();
}

// The sequence lives until the function returns, so the depth is raised for the whole run of the
// command and lowered again even if it throws.
ErrorCode CmdUtils::ExecuteCommand(ICommand* command) {
  SequenceContext sequence;
  return ProcessCommand(command);
}

SequenceContext::SequenceContext() { ++host::gSequenceDepth; }
SequenceContext::~SequenceContext() { --host::gSequenceDepth; }

namespace host {

namespace {

HostClass gDocClass(kDocBoss, kInvalidClass, "kDocBoss");
// FrameData finds the column through IID_IHIERARCHY on its own boss, so both entries must stay on
// this class; without the second, text frames would report no content.
HostClass gFrameClass = HostClass(kFrameItemBoss, kInvalidClass, "kFrameItemBoss")
                            .Add<FrameData>(IID_IFRAMEDATA, kFrameDataImpl)
                            .Add<FrameHierarchy>(IID_IHIERARCHY, kFrameHierarchyImpl);
HostClass gColumnClass = HostClass(kTextColumnBoss, kInvalidClass, "kTextColumnBoss")
                             .Add<ColumnHierarchy>(IID_IHIERARCHY, kColumnHierarchyImpl)
                             .Add<TextColumn>(IID_ITEXTCOLUMN, kTextColumnImpl);
HostClass gStoryClass = HostClass(kStoryBoss, kInvalidClass, "kStoryBoss")
                            .Add<TextModel>(IID_ITEXTMODEL, kTextModelImpl)
                            .Add<TextModelCmds>(IID_ITEXTMODELCMDS, kTextModelCmdsImpl);
// Make casts what this class supplies for IID_ICOMMAND to EditTextCmd. With another implementation
// registered here, every edit command would come back null.
HostClass gEditCmdClass = HostClass(kEditTextCmdBoss, kInvalidClass, "kEditTextCmdBoss")
                              .Add<EditTextCmd>(IID_ICOMMAND, kEditTextCmdImpl);

}  // namespace

// A picture frame has no column, so it gets kInvalidUID here and reports no children.
UID FrameHierarchy::GetChildUID(int32 index) const {
  Document* doc = DocOf(OwnDataBase());
  return doc && index == 0 ? doc->ColumnOfFrame(OwnUID()) : UID(kInvalidUID);
}

UID ColumnHierarchy::GetParentUID() const {
  Document* doc = DocOf(OwnDataBase());
  return doc ? doc->FrameOfColumn(OwnUID()) : UID(kInvalidUID);
}

UID TextColumn::GetFrameUID() const {
  Document* doc = DocOf(OwnDataBase());
  return doc ? doc->FrameOfColumn(OwnUID()) : UID(kInvalidUID);
}

// --- Document ---------------------------------------------------------------

namespace {
// Allocated once and never freed, so a document destroyed during static destruction can still take
// itself off the list.
std::vector<const IDataBase*>& LiveDocs() {
  static std::vector<const IDataBase*>* docs = new std::vector<const IDataBase*>;
  return *docs;
}
}  // namespace

// Compares addresses only and does not look into db, so a pointer to a document already destroyed
// can be asked about.
bool detail::IsLiveDataBase(const IDataBase* db) {
  return db && std::find(LiveDocs().begin(), LiveDocs().end(), db) != LiveDocs().end();
}

// The document is listed as live before its first boss is made. The root is the first object
// added, so it takes UID 1.
Document::Document(const std::string& name) : fImpl(new Impl) {
  LiveDocs().push_back(this);
  fImpl->name = name;
  fImpl->root = fImpl->Add(this, kDocBoss);
}

// Objects still held when the document goes away lose their database, so a
// late call on them answers as empty instead of reaching freed memory.
Document::~Document() {
  for (auto& o : fImpl->objects) {
    Boss* boss = const_cast<Boss*>(detail::AsBoss(o.second));
    if (!boss) continue;
    // Orphan has to come before ReleaseOwner, after which the boss may no longer exist. Held
    // leaves out the owner's reference, so it is above zero only when someone else still has the
    // object.
    if (boss->Held() > 0) boss->Orphan();
    boss->ReleaseOwner();
  }
  delete fImpl;
  // Left until last, so the document counts as live while its bosses are released. The
  // constructor's entry is what makes the search certain to find something to erase.
  LiveDocs().erase(std::find(LiveDocs().begin(), LiveDocs().end(), this));
}

// The result comes from QueryInterface; an unknown UID gives null.
IPMUnknown* Document::Instantiate(UID uid, PMIID iid) const {
  auto it = fImpl->objects.find(uid);
  return it == fImpl->objects.end() ? nullptr : it->second->QueryInterface(iid);
}

bool16 Document::IsValidUID(UID uid) const { return fImpl->objects.count(uid) ? kTrue : kFalse; }

ClassID Document::GetClass(UID uid) const {
  auto it = fImpl->objects.find(uid);
  return it == fImpl->objects.end() ? kInvalidClass : BossClass(it->second);
}

UID Document::GetRootUID() const { return fImpl->root; }
const std::string& Document::Name() const { return fImpl->name; }

UID Document::NewStory(const std::string& name, const std::wstring& text) {
  // The default name carries the UID the story is about to get. In a new document the root has 1,
  // so the first unnamed story is "s2".
  std::string n = name.empty() ? "s" + std::to_string(fImpl->next) : name;
  // Checked before Add, so a duplicate name makes no object and uses up no UID.
  if (FindStory(n) != kInvalidUID) return kInvalidUID;
  UID uid = fImpl->Add(this, kStoryBoss);
  if (!uid) return kInvalidUID;
  Impl::Story& s = fImpl->stories[uid];
  s.name = n;
  s.text = text;
  fImpl->storyOrder.push_back(uid);
  return uid;
}

// Makes two objects, the frame and then its column, so a frame with UID 3 has column 4. The story
// must already exist.
UID Document::NewTextFrame(const std::string& name, UID story, int32 capacity) {
  std::string n = name.empty() ? "frame" + std::to_string(fImpl->next) : name;
  if (!fImpl->stories.count(story) || FindFrame(n) != kInvalidUID) return kInvalidUID;
  UID uid = fImpl->Add(this, kFrameItemBoss);
  if (!uid) return kInvalidUID;
  UID column = fImpl->Add(this, kTextColumnBoss);
  Impl::Frame& f = fImpl->frames[uid];
  f.name = n;
  f.column = column;
  f.story = story;
  f.capacity = capacity < 0 ? -1 : capacity;
  fImpl->columns[column] = uid;
  // Joins the end of the thread. The frame that was last until now showed all the remaining text;
  // from here on its own capacity limits it and the rest flows into the new one.
  fImpl->stories[story].frames.push_back(uid);
  fImpl->frameOrder.push_back(uid);
  return uid;
}

// Story and column keep their invalid defaults, and the missing story is what marks this as a
// picture frame.
UID Document::NewPictureFrame(const std::string& name) {
  std::string n = name.empty() ? "frame" + std::to_string(fImpl->next) : name;
  if (FindFrame(n) != kInvalidUID) return kInvalidUID;
  UID uid = fImpl->Add(this, kFrameItemBoss);
  if (!uid) return kInvalidUID;
  fImpl->frames[uid].name = n;
  fImpl->frameOrder.push_back(uid);
  return uid;
}

// Creation refuses a name already in use, so at most one frame can match.
UID Document::FindFrame(const std::string& name) const {
  for (UID uid : fImpl->frameOrder)
    if (fImpl->frames.at(uid).name == name) return uid;
  return kInvalidUID;
}

UID Document::FindStory(const std::string& name) const {
  for (UID uid : fImpl->storyOrder)
    if (fImpl->stories.at(uid).name == name) return uid;
  return kInvalidUID;
}

std::vector<UID> Document::Frames() const { return fImpl->frameOrder; }
std::vector<UID> Document::Stories() const { return fImpl->storyOrder; }

std::string Document::FrameName(UID frame) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  return f ? f->name : std::string();
}

std::string Document::StoryName(UID story) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? s->name : std::string();
}

bool Document::IsTextFrame(UID frame) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  return f && f->IsText();
}

UID Document::StoryOfFrame(UID frame) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  return f ? f->story : UID(kInvalidUID);
}

UID Document::ColumnOfFrame(UID frame) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  return f ? f->column : UID(kInvalidUID);
}

UID Document::FrameOfColumn(UID column) const {
  auto it = fImpl->columns.find(column);
  return it == fImpl->columns.end() ? UID(kInvalidUID) : it->second;
}

std::vector<UID> Document::FramesOfStory(UID story) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? s->frames : std::vector<UID>();
}

int32 Document::FrameCapacity(UID frame) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  return f ? f->capacity : -1;
}

// Finds the frame's place in its story's thread first, since its start depends on the frames
// before it. Picture frames and unknown UIDs return false and leave the outputs untouched.
bool Document::FrameSpan(UID frame, TextIndex& start, int32& span) const {
  const Impl::Frame* f = fImpl->FindFrame(frame);
  if (!f || !f->IsText()) return false;
  const Impl::Story* s = fImpl->FindStory(f->story);
  if (!s) return false;
  for (size_t i = 0; i < s->frames.size(); ++i)
    if (s->frames[i] == frame) return fImpl->SpanAt(*s, i, start, span);
  return false;
}

int32 Document::FrameOfIndex(UID story, TextIndex at) const {
  const Impl::Story* s = fImpl->FindStory(story);
  if (!s || at < 0) return -1;
  TextIndex start = 0;
  int32 span = 0;
  // SpanAt returns false past the last frame, which ends the loop. With 10 characters and
  // capacities 4, 4 and no limit, indexes 8 to 10 are in frame 2, with 10 being the end of story,
  // and 11 gives -1. A frame with a span of 0 never matches.
  for (size_t i = 0; fImpl->SpanAt(*s, i, start, span); ++i)
    if (at >= start && at < start + span) return static_cast<int32>(i);
  return -1;
}

int32 Document::FrameCountOfStory(UID story) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? static_cast<int32>(s->frames.size()) : 0;
}

UID Document::FrameOfStoryAt(UID story, int32 index) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s && index >= 0 && index < static_cast<int32>(s->frames.size()) ? s->frames[index]
                                                                         : UID(kInvalidUID);
}

// Returns the stored string itself, without a copy. An edit changes it under the caller and
// closing the document ends it, so it should not be held across either; StoryText gives a copy.
// Unknown stories share one empty string.
const std::wstring& Document::StoryTextRef(UID story) const {
  static const std::wstring kNone;
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? s->text : kNone;
}

std::wstring Document::StoryText(UID story) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? s->text : std::wstring();
}

// Counts the end-of-story character, so an empty story has length 1 and 0 means there is no such
// story.
int32 Document::StoryLength(UID story) const {
  const Impl::Story* s = fImpl->FindStory(story);
  return s ? static_cast<int32>(s->text.size()) + 1 : 0;
}

// Replaces count characters at start with text; either part may be empty. On "hello", start 1,
// count 3 and "u" give "huo", and start 5 with count 0 appends. The range is checked against the
// stored text alone, which keeps the end of story out of reach. Frame spans are worked out on
// demand, so nothing else needs updating.
ErrorCode Document::EditStory(UID story, TextIndex start, int32 count, const std::wstring& text) {
  auto it = fImpl->stories.find(story);
  if (it == fImpl->stories.end()) return kFailure;
  std::wstring& t = it->second.text;
  int32 visible = static_cast<int32>(t.size());
  if (start < 0 || count < 0 || start > visible || count > visible - start) return kFailure;
  try {
    t.replace(static_cast<size_t>(start), static_cast<size_t>(count), text);
  } catch (...) {
    return kOutOfMemoryError;
  }
  return kSuccess;
}

}  // namespace host

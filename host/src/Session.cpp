// The session, its active context and utilities, and the selection.
#include <algorithm>

#include "Boss.h"
#include "runtime/Numbers.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/ObjectRuntime.h"

namespace host {

using detail::HostImpl;

namespace {

enum : ImplementationID {
  kSessionImpl = 0x0B50,
  kObjectModelImpl,
  kActiveContextImpl,
  kTextUtilsImpl,
  kSelectionManagerImpl,
  kIntegratorTargetImpl,
  kLayoutTargetImpl,
  kTextTargetImpl,
};

// Everything the session owns, in one place. The selection functions keep concrete and selection
// in step: the first holds the bosses built from the description in the second.
struct SessionState {
  IPMUnknown* session = nullptr;  // each held as owner
  IPMUnknown* context = nullptr;
  IPMUnknown* utils = nullptr;
  IPMUnknown* selectionManager = nullptr;
  std::vector<IPMUnknown*> concrete;  // the active concrete selection bosses
  // Its concreteBosses lists the classes actually used, including a default that SetSelection
  // filled in.
  SelectionState selection;
};

// Made on first use and never deleted, so it is there for static objects of other files, both
// while they are built and while they are destroyed.
SessionState& S() {
  static SessionState* state = new SessionState;
  return *state;
}

class Session : public HostImpl<ISession> {
 public:
  using HostImpl::HostImpl;
  // Null as long as no context boss exists, which is the case before StartSession and after
  // EndSession.
  IActiveContext* GetActiveContext() const override {
    return S().context
               ? static_cast<IActiveContext*>(PeekInterface(S().context, IID_IACTIVECONTEXT))
               : nullptr;
  }
};

class ObjectModel : public HostImpl<IObjectModel> {
 public:
  using HostImpl::HostImpl;
  ErrorCode RegisterImplementation(PluginID plugin, ImplementationID id,
                                   ImplementationCreateFn create, ImplementationDestroyFn destroy,
                                   ImplementationSizeFn size, int32 r1, int32 r2,
                                   int32 r3) override {
    // The host's own ID is refused here; host code registers through the free function instead.
    if (plugin == kHostPluginID) return kFailure;
    // The host:: prefix is needed: inside this class the plain name means the member function,
    // which hides the free one. The two queries below need it for the same reason.
    return host::RegisterImplementation(plugin,
                                        ImplementationEntry{id, create, destroy, size, r1, r2, r3});
  }
  IPMUnknown* CreateInstance(ClassID boss, PMIID iid) override { return NewBoss(boss, iid); }
  bool16 IsImplementationRegistered(ImplementationID id) const override {
    return host::IsImplementationRegistered(id) ? kTrue : kFalse;
  }
  bool16 IsClassDefined(ClassID boss) const override {
    return host::IsClassDefined(boss) ? kTrue : kFalse;
  }
};

class ActiveContext : public HostImpl<IActiveContext> {
 public:
  using HostImpl::HostImpl;
  // Answers from the selection manager boss, not from the concrete selection bosses; those are
  // reached through its IIntegratorTarget interface.
  IPMUnknown* GetContextSelection(PMIID iid) const override {
    return S().selectionManager ? PeekInterface(S().selectionManager, iid) : nullptr;
  }
  IDataBase* GetContextDocument() const override { return FrontDocument(); }
};

class SelectionManager : public HostImpl<ISelectionManager> {
 public:
  using HostImpl::HostImpl;
  Kind GetSelectionKind() const override { return S().selection.kind; }
  bool16 SelectionExists() const override {
    return S().selection.kind != kNothing ? kTrue : kFalse;
  }
  // Clears the state shared by the whole session, not something kept in this object.
  void DeselectAll() override { SelectNothing(); }
};

class IntegratorTarget : public HostImpl<IIntegratorTarget> {
 public:
  using HostImpl::HostImpl;
  // Asks each active concrete selection boss for the suite and collects those that have it, in
  // selection order. No match gives an empty list; null means out of memory. The list is newly
  // allocated and passes to the caller.
  TargetSuiteCollection* GetTarget(PMIID suiteID) const override {
    TargetSuiteCollection* list = new (std::nothrow) TargetSuiteCollection;
    if (!list) return nullptr;
    try {
      // Reserving the full size first means that push_back below cannot throw, so no suite
      // reference already queried can be lost halfway.
      list->reserve(S().concrete.size());
    } catch (...) {
      delete list;
      return nullptr;
    }
    for (IPMUnknown* boss : S().concrete)
      if (IPMUnknown* suite = boss->QueryInterface(suiteID)) list->push_back(suite);
    return list;
  }
};

class LayoutTarget : public HostImpl<ILayoutTarget> {
 public:
  using HostImpl::HostImpl;
  // Not part of ILayoutTarget; SetSelection calls it through the concrete class right after making
  // the boss. The items are copied, so the target does not depend on the caller's list.
  void Set(IDataBase* db, const std::vector<UID>& items) {
    fDataBase = db;
    fItems = items;
  }
  IDataBase* GetDataBase() const override { return fDataBase; }
  int32 CountItems() const override { return static_cast<int32>(fItems.size()); }
  UIDRef GetItem(int32 i) const override {
    // An index out of range gives gNull, which is also what makes GetFirstItem work on an empty
    // target.
    return i >= 0 && i < CountItems() ? UIDRef(fDataBase, fItems[i]) : UIDRef::gNull;
  }
  bool16 IsEmpty() const override { return fItems.empty() ? kTrue : kFalse; }
  bool16 Contains(UID item) const override {
    return std::find(fItems.begin(), fItems.end(), item) != fItems.end() ? kTrue : kFalse;
  }
  UIDRef GetFirstItem() const override { return GetItem(0); }
  // Returns the items in selection order. With kStripNestedItems, an item whose direct parent is
  // also selected is left out: for a selected frame A and its selected child B the list holds only
  // A.
  UIDList GetItemList(int32 stripOptions, int32) const override {
    UIDList list(fDataBase);
    try {
      for (UID item : fItems) {
        if (stripOptions & kStripNestedItems) {
          // An item without a hierarchy interface counts as not nested and stays in the list.
          InterfacePtr<IHierarchy> h(fDataBase, item, IID_IHIERARCHY);
          if (h && Contains(h->GetParentUID())) continue;
        }
        list.Append(item);
      }
    } catch (...) {
      list.Clear();  // out of memory: nothing rather than part
    }
    return list;
  }

 private:
  IDataBase* fDataBase = nullptr;
  std::vector<UID> fItems;
};

class TextTarget : public HostImpl<ITextTarget> {
 public:
  using HostImpl::HostImpl;
  // Called by SetSelection after the range has been checked. The range is half open: start 3 and
  // end 5 cover the characters 3 and 4, and equal values are a caret.
  void Set(IDataBase* db, UID story, TextIndex start, TextIndex end) {
    fDataBase = db;
    fStory = story;
    fStart = start;
    fEnd = end;
  }
  IDataBase* GetDataBase() const override { return fDataBase; }
  bool16 IsCaret() const override { return fStart == fEnd ? kTrue : kFalse; }
  TextIndex GetStart() const override { return fStart; }
  TextIndex GetEnd() const override { return fEnd; }
  int32 GetLength() const override { return fEnd - fStart; }
  UID GetStoryUID() const override { return fStory; }
  bool16 IsWholeStory() const override {
    InterfacePtr<ITextModel> model(fDataBase, fStory, IID_ITEXTMODEL);
    // The last index of a story is not needed for a whole selection: with a total length of 10,
    // the range 0 to 9 already counts. This matches CheckSelection, which allows no end above
    // length - 1.
    return model && fStart == 0 && fEnd >= model->TotalLength() - 1 ? kTrue : kFalse;
  }
  RangeData::Lean GetLean() const override { return RangeData::kLeanForward; }
  UIDRef GetTextModel() const override {
    return fDataBase ? UIDRef(fDataBase, fStory) : UIDRef::gNull;
  }
  RangeData GetRange() const override { return RangeData(fStart, fEnd, RangeData::kLeanForward); }

 private:
  IDataBase* fDataBase = nullptr;
  UID fStory = kInvalidUID;
  TextIndex fStart = 0, fEnd = 0;
};

// Checks that the database is live before the downcast, so a reference that outlived its document
// gives null instead of being followed. The cast relies on every live database being a Document.
Document* LiveDocumentOf(IDataBase* db) {
  return detail::IsLiveDataBase(db) ? static_cast<Document*>(db) : nullptr;
}

class TextUtils : public HostImpl<ITextUtils> {
 public:
  using HostImpl::HostImpl;
  UIDRef FindFrameShowing(const UIDRef& story, TextIndex at) const override {
    Document* doc = LiveDocumentOf(story.GetDataBase());
    if (!doc) return UIDRef::gNull;
    // FrameOfIndex gives a position in the story's chain of frames, not a UID, and a negative
    // value if no frame shows the index. FrameOfStoryAt turns the position into the frame's UID.
    int32 i = doc->FrameOfIndex(story.GetUID(), at);
    return i < 0 ? UIDRef::gNull : UIDRef(doc, doc->FrameOfStoryAt(story.GetUID(), i));
  }
  UIDRef GetStoryOfFrame(const UIDRef& frame) const override {
    Document* doc = LiveDocumentOf(frame.GetDataBase());
    UID story = doc ? doc->StoryOfFrame(frame.GetUID()) : UID(kInvalidUID);
    // An invalid UID tests as false, so both a dead document and a frame without a story end up as
    // gNull.
    return story ? UIDRef(doc, story) : UIDRef::gNull;
  }
  // A caret belongs to the frame that shows the character after it; a range
  // to every frame that shows part of it.
  void CollectSelectedTextItems(const ITextTarget* target, UIDList* contents, UIDList* stories,
                                UIDList* frames) const override {
    try {
      Collect(target, contents, stories, frames);
    } catch (...) {
      // Out of memory: the lists keep what they got.
    }
  }

 private:
  static void Collect(const ITextTarget* target, UIDList* contents, UIDList* stories,
                      UIDList* frames) {
    if (!target) return;
    Document* doc = LiveDocumentOf(target->GetDataBase());
    UID story = target->GetStoryUID();
    // A length of zero means that the UID is no story of this document. Leaving here also keeps
    // last below from becoming -1.
    if (!doc || !doc->StoryLength(story)) return;
    std::vector<UID> threaded = doc->FramesOfStory(story);
    TextIndex start = target->GetStart(), end = target->GetEnd();
    int32 last = doc->StoryLength(story) - 1;
    std::vector<UID> hit;
    if (start >= end) {
      // A caret beyond the end is moved back to the last index: in a story of length 10, a caret
      // at 12 is looked up at 9.
      int32 i = doc->FrameOfIndex(story, std::min(start, last));
      if (i >= 0) hit.push_back(threaded[i]);
    } else {
      for (UID f : threaded) {
        TextIndex fs = 0;
        int32 span = 0;
        // Two half-open ranges overlap if each starts before the other ends. A frame showing 10 to
        // 20 is not hit by the selection 5 to 10, since 10 < 10 is false, but is hit by 5 to 11.
        // Frames that show nothing are left out.
        if (doc->FrameSpan(f, fs, span) && span > 0 && fs < end && fs + span > start)
          hit.push_back(f);
      }
    }
    // Text that no frame shows adds nothing at all, not even its story.
    if (hit.empty()) return;
    for (UID f : hit) {
      // Each list is optional and may be null. Frames and contents are appended in pairs, so equal
      // positions among the new entries belong together.
      if (frames) frames->Append(f);
      if (contents) contents->Append(doc->ColumnOfFrame(f));
    }
    // One entry, however many frames the selection crosses.
    if (stories) stories->Append(story);
  }
};

// These objects define the boss classes during static initialization, so StartSession finds them
// ready. An interface is reachable on a boss only if it is added here or joined later with
// AddToBossClass.
HostClass gSessionClass = HostClass(kSessionBoss, kInvalidClass, "kSessionBoss")
                              .Add<Session>(IID_ISESSION, kSessionImpl)
                              .Add<ObjectModel>(IID_IOBJECTMODEL, kObjectModelImpl);
HostClass gContextClass = HostClass(kActiveContextBoss, kInvalidClass, "kActiveContextBoss")
                              .Add<ActiveContext>(IID_IACTIVECONTEXT, kActiveContextImpl);
// The script utilities join this class from the scripting code, so UtilsBoss::QueryUtils finds
// them on the same boss.
HostClass gUtilsClass = HostClass(kUtilsBoss, kInvalidClass, "kUtilsBoss")
                            .Add<TextUtils>(IID_ITEXTUTILS, kTextUtilsImpl);
HostClass gSelectionClass =
    HostClass(kSelectionManagerBoss, kInvalidClass, "kSelectionManagerBoss")
        .Add<SelectionManager>(IID_ISELECTIONMANAGER, kSelectionManagerImpl)
        .Add<IntegratorTarget>(IID_IINTEGRATORTARGET, kIntegratorTargetImpl);
// The two concrete selection classes carry one target each. SetSelection looks for these
// interfaces to decide what to fill in.
HostClass gLayoutClass = HostClass(kLayoutSelectionBoss, kInvalidClass, "kLayoutSelectionBoss")
                             .Add<LayoutTarget>(IID_ILAYOUTTARGET, kLayoutTargetImpl);
HostClass gTextClass = HostClass(kTextSelectionBoss, kInvalidClass, "kTextSelectionBoss")
                           .Add<TextTarget>(IID_ITEXTTARGET, kTextTargetImpl);

// Empties the shared list before the first release, so code that runs during a release finds no
// boss that is already gone. The releases go from the newest to the oldest; the loop visits 2, 1,
// 0 for three bosses.
void DropConcrete() {
  std::vector<IPMUnknown*> old;
  old.swap(S().concrete);
  for (size_t i = old.size(); i-- > 0;) ReleaseOwned(old[i]);
}

}  // namespace

// --- selection --------------------------------------------------------------

namespace {

// The document open, the items page items, the text range inside its story.
bool CheckSelection(const SelectionState& selection, std::string& error) {
  Document* doc = selection.document;
  // Has to come first, because the checks below follow doc without testing it. Selecting nothing
  // needs no document.
  if (selection.kind != ISelectionManager::kNothing && (!doc || !detail::IsOpenDataBase(doc))) {
    error = "the document is not open";
    return false;
  }
  if (selection.kind == ISelectionManager::kLayout) {
    // Stops at the first UID that is not a page item. An empty item list passes.
    for (UID item : selection.items)
      if (doc->GetClass(item) != kFrameItemBoss) {
        error = "UID " + std::to_string(item) + " is not a page item";
        return false;
      }
  }
  if (selection.kind == ISelectionManager::kText) {
    int32 length = doc->StoryLength(selection.story);
    if (!length) {
      error = "UID " + std::to_string(selection.story) + " is not a story";
      return false;
    }
    // The end may reach the last index but not pass it: for a length of 10, 0 to 9 is accepted and
    // 3 to 10 is refused. Start equal to end is a caret and is valid.
    if (selection.start < 0 || selection.end < selection.start || selection.end > length - 1) {
      error = "text " + std::to_string(selection.start) + " to " + std::to_string(selection.end) +
              " does not fit a story of length " + std::to_string(length) + " (indices 0 to " +
              std::to_string(length - 1) + ", start first)";
      return false;
    }
  }
  return true;
}

}  // namespace

// The one way to set a selection; the helpers below all end here. It checks the request, builds
// and fills the new bosses, and only then replaces the old ones, so a refused request leaves the
// current selection in place.
bool SetSelection(const SelectionState& selection, std::string& error) {
  if (!S().session) {
    error = "no session";
    return false;
  }
  if (!CheckSelection(selection, error)) return false;
  Document* doc = selection.document;
  // Classes named by the caller replace the default; only an empty list gets the standard class
  // for its kind.
  std::vector<ClassID> classes = selection.concreteBosses;
  if (classes.empty() && selection.kind == ISelectionManager::kLayout)
    classes.push_back(kLayoutSelectionBoss);
  if (classes.empty() && selection.kind == ISelectionManager::kText)
    classes.push_back(kTextSelectionBoss);
  // All classes are checked before the first boss is made, so an unknown one needs no cleanup.
  for (ClassID c : classes)
    if (!IsClassDefined(c)) {
      error = "boss class " + detail::Hex(c) + " is not defined";
      return false;
    }
  try {
    std::vector<IPMUnknown*> made;
    for (ClassID c : classes) {
      IPMUnknown* boss = NewOwnedBoss(c, doc, kInvalidUID);
      if (!boss) {
        // These bosses are not in the shared state yet, so nobody else would release them.
        for (IPMUnknown* b : made) ReleaseOwned(b);
        error = "out of memory";
        return false;
      }
      made.push_back(boss);
      // Set exists only on the host's own target class. A boss with no layout target, or with
      // another implementation of it, gives null here and is left as it was made.
      if (auto* layout = dynamic_cast<LayoutTarget*>(PeekInterface(boss, IID_ILAYOUTTARGET)))
        layout->Set(doc, selection.kind == ISelectionManager::kLayout ? selection.items
                                                                      : std::vector<UID>());
      // Filled from the same description for any kind; in a layout selection made by SelectFrames
      // the range simply keeps its defaults.
      if (auto* text = dynamic_cast<TextTarget*>(PeekInterface(boss, IID_ITEXTTARGET)))
        text->Set(doc, selection.story, selection.start, selection.end);
    }
    // From here on the new selection takes over. The swap passes ownership of the new bosses to
    // the session state.
    DropConcrete();
    S().concrete.swap(made);
    S().selection = selection;
    // Stores the resolved classes, so that setting the result of CurrentSelection again builds the
    // same bosses.
    S().selection.concreteBosses = classes;
  } catch (...) {
    error = "out of memory";
    return false;
  }
  return true;
}

// Needs no session and may be called repeatedly; with nothing selected there is nothing to
// release.
void SelectNothing() {
  DropConcrete();
  S().selection = SelectionState();
}

// Leaves concreteBosses empty, so SetSelection picks the standard layout class.
bool SelectFrames(Document* doc, const std::vector<UID>& items, std::string& error) {
  SelectionState selection;
  selection.kind = ISelectionManager::kLayout;
  selection.document = doc;
  selection.items = items;
  return SetSelection(selection, error);
}

bool SelectText(Document* doc, UID story, TextIndex start, TextIndex end, std::string& error) {
  SelectionState selection;
  selection.kind = ISelectionManager::kText;
  selection.document = doc;
  selection.story = story;
  selection.start = start;
  selection.end = end;
  return SetSelection(selection, error);
}

// Returns a copy, which later selection changes do not touch. Its document pointer is not an owner
// and does not keep the document open.
SelectionState CurrentSelection() { return S().selection; }

namespace {

// Resolves a frame name to its story and tells three failures apart: no document, no such frame,
// and a frame without text.
bool TextFrameNamed(const Document* doc, const std::string& name, UID& story, std::string& error) {
  if (!doc) {
    error = "no document is open";
    return false;
  }
  UID frame = doc->FindFrame(name);
  if (!frame) {
    error = "no frame named \"" + name + "\" in \"" + doc->Name() + "\"";
    return false;
  }
  story = doc->StoryOfFrame(frame);
  if (!story) {
    error = "frame \"" + name + "\" is not a text frame";
    return false;
  }
  return true;
}

}  // namespace

bool SelectFramesByName(Document* doc, const std::vector<std::string>& names, std::string& error) {
  // An empty list of names means deselect and works even without a document, so this test must
  // come before the one for doc.
  if (names.empty()) {
    SelectNothing();
    return true;
  }
  if (!doc) {
    error = "no document is open";
    return false;
  }
  // All names are looked up before anything is selected, so one unknown name leaves the old
  // selection alone. A name given twice puts its frame in the list twice.
  std::vector<UID> items;
  for (const std::string& name : names) {
    UID frame = doc->FindFrame(name);
    if (!frame) {
      error = "no frame named \"" + name + "\" in \"" + doc->Name() + "\"";
      return false;
    }
    items.push_back(frame);
  }
  return SelectFrames(doc, items, error);
}

bool SelectTextInFrame(Document* doc, const std::string& frame, TextIndex start, TextIndex end,
                       std::string& error) {
  UID story = kInvalidUID;
  // The && keeps SelectText from running with a story that was not found; error then holds the
  // reason from the lookup.
  return TextFrameNamed(doc, frame, story, error) && SelectText(doc, story, start, end, error);
}

// Only reads: the selection stays as it is, and text is not written if the lookup fails.
bool StoryTextOfFrame(const Document* doc, const std::string& frame, std::wstring& text,
                      std::string& error) {
  UID story = kInvalidUID;
  if (!TextFrameNamed(doc, frame, story, error)) return false;
  text = doc->StoryText(story);
  return true;
}

// The selection holds a plain pointer to its document, so it has to be cleared before the document
// goes away. Closing any other document leaves it alone.
void SelectionDocumentClosing(Document* doc) {
  if (S().selection.document == doc) SelectNothing();
}

// --- session ----------------------------------------------------------------

ErrorCode StartSession() {
  SessionState& s = S();
  // A second start fails and leaves the running session untouched.
  if (s.session) return kFailure;
  ClearReferenceFaults();
  s.session = NewOwnedBoss(kSessionBoss, nullptr, kInvalidUID);
  s.context = NewOwnedBoss(kActiveContextBoss, nullptr, kInvalidUID);
  s.utils = NewOwnedBoss(kUtilsBoss, nullptr, kInvalidUID);
  s.selectionManager = NewOwnedBoss(kSelectionManagerBoss, nullptr, kInvalidUID);
  // All four are tested together after the attempts. EndSession skips null pointers, so it also
  // cleans up a half-built session.
  if (s.session && s.context && s.utils && s.selectionManager) return kSuccess;
  EndSession();
  return kOutOfMemoryError;
}

void EndSession() {
  SessionState& s = S();
  // Documents close first, while the session bosses still exist. The selection goes next, and the
  // bosses that serve it last.
  detail::CloseAllDocuments();
  SelectNothing();
  // Goes through the addresses of the fields, in reverse order of creation, so that each can be
  // set to null. That makes a second call harmless and lets StartSession run again.
  for (IPMUnknown** p : {&s.selectionManager, &s.utils, &s.context, &s.session}) {
    if (*p) ReleaseOwned(*p);
    *p = nullptr;
  }
}

}  // namespace host

ISession* GetExecutionContextSession() {
  auto& s = host::S();
  return s.session ? static_cast<ISession*>(host::PeekInterface(s.session, IID_ISESSION)) : nullptr;
}

// Goes through the session's interface, so it gives null if either the session or its context is
// absent.
IActiveContext* GetActiveContext() {
  ISession* session = GetExecutionContextSession();
  return session ? session->GetActiveContext() : nullptr;
}

IObjectModel* GetObjectModel() {
  auto& s = host::S();
  return s.session ? static_cast<IObjectModel*>(host::PeekInterface(s.session, IID_IOBJECTMODEL))
                   : nullptr;
}

IPMUnknown* UtilsBoss::QueryUtils(PMIID iid) {
  auto& s = host::S();
  // Unlike the getters above, this uses QueryInterface, so the reference it adds belongs to the
  // caller. Without a session, or for an interface that no utility provides, the result is null.
  return s.utils ? s.utils->QueryInterface(iid) : nullptr;
}

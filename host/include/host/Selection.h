#pragma once
// The selection: what the user picked in the front document, reached from
// the active context's selection manager.
//
// The selection manager's boss answers the abstract side of a selection
// suite; each kind of selection (page items, text) is a concrete boss that
// carries that kind's target and the concrete side of the suites. The
// integrator target lists a suite's concrete implementations on the
// concrete bosses active for the current selection.
#include "host/Containers.h"
#include "host/Documents.h"
#include "host/ObjectModel.h"
#include "host/Text.h"

enum : uint32_t {
  IID_ISELECTIONMANAGER = 0x0182,
  IID_IINTEGRATORTARGET = 414,  // 0x19E
  IID_ILAYOUTTARGET = 383,      // 0x17F
  IID_ITEXTTARGET = 638,        // 0x27E
  IID_ITEXTUTILS = 650,         // 0x28A
};

// Host boss classes of the session and the selection.
enum : uint32_t {
  kSessionBoss = 0x0B30,
  kActiveContextBoss = 0x0B31,
  kUtilsBoss = 0x0B32,
  kSelectionManagerBoss = 0x0B33,  // abstract: the suites' dispatching side
  kLayoutSelectionBoss = 0x0B34,   // concrete: page items (layout target)
  kTextSelectionBoss = 0x0B35,     // concrete: a caret or range in one story (text target)
};

// The active context: the front document and its selection.
class IActiveContext : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IACTIVECONTEXT };
  // The selection manager's interface (IID_ISELECTIONMANAGER unless asked
  // otherwise), without a reference: it lives as long as the context.
  virtual IPMUnknown* GetContextSelection(PMIID interfaceID = IID_ISELECTIONMANAGER) const = 0;
  virtual IDataBase* GetContextDocument() const = 0;  // null when no document is open
};

class ISelectionManager : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISELECTIONMANAGER };
  enum Kind { kNothing = 0, kLayout = 1, kText = 2 };
  virtual Kind GetSelectionKind() const = 0;
  virtual bool16 SelectionExists() const = 0;
  virtual void DeselectAll() = 0;
};

// A suite's concrete implementations, each with a reference held. The
// caller owns the collection: it releases every element and deletes it.
typedef K2Vector<IPMUnknown*> TargetSuiteCollection;

class IIntegratorTarget : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IINTEGRATORTARGET };
  // The suite interface of every active concrete selection boss that
  // carries it, as a new collection (null when out of memory).
  virtual TargetSuiteCollection* GetTarget(PMIID suiteID) const = 0;
};

// The page items of a layout selection.
class ILayoutTarget : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ILAYOUTTARGET };
  enum { kNoStripping = 0, kStripNestedItems = 1 };  // nested: items whose parent is listed too
  virtual IDataBase* GetDataBase() const = 0;
  virtual int32 CountItems() const = 0;
  virtual UIDRef GetItem(int32 index) const = 0;
  virtual bool16 IsEmpty() const = 0;
  virtual bool16 Contains(UID item) const = 0;
  virtual UIDRef GetFirstItem() const = 0;
  // The targeted items in selection order.
  virtual UIDList GetItemList(int32 stripOptions, int32 reserved) const = 0;
};

// A text selection: a caret or a range in one story.
class ITextTarget : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITEXTTARGET };
  virtual IDataBase* GetDataBase() const = 0;
  virtual bool16 IsCaret() const = 0;
  virtual TextIndex GetStart() const = 0;
  virtual TextIndex GetEnd() const = 0;
  virtual int32 GetLength() const = 0;
  virtual UID GetStoryUID() const = 0;
  virtual bool16 IsWholeStory() const = 0;
  virtual RangeData::Lean GetLean() const = 0;
  virtual UIDRef GetTextModel() const = 0;  // the story
  virtual RangeData GetRange() const = 0;
};

// Text helpers, reached through UtilsBoss::QueryUtils(IID_ITEXTUTILS).
class ITextUtils : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITEXTUTILS };
  // The text frame showing a story index (gNull when none does).
  virtual UIDRef FindFrameShowing(const UIDRef& story, TextIndex at) const = 0;
  // The story a text frame shows (gNull for other page items).
  virtual UIDRef GetStoryOfFrame(const UIDRef& frame) const = 0;
  // Appends to each given list (null lists are skipped) what holds the text
  // selection: the text contents, the stories, and the frames, each once,
  // in threading order.
  virtual void CollectSelectedTextItems(const ITextTarget* target, UIDList* textContents,
                                        UIDList* stories, UIDList* frames) const = 0;
};

class HOST_API UtilsBoss {
 public:
  // A utility interface of the session, with a reference held (release it
  // after use), or null.
  static IPMUnknown* QueryUtils(PMIID interfaceID);
};

// The session's active context (no reference), or null without a session.
HOST_API IActiveContext* GetActiveContext();

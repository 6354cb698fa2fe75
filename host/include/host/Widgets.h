#pragma once
// Panels and widgets: subjects that notify observers of changes by protocol,
// the panel's list of widgets, control views and the controls' data.
//
// A subject keeps no reference on its observers: an observer attaches when
// its panel is shown (AutoAttach) and detaches before it goes away
// (AutoDetach). A subject calls an observer only while that observer's boss
// is alive and the observer is enabled.
//
// The panel and its widgets are host bosses: the panel carries ISubject,
// IControlView and IPanelControlData; a button carries ISubject and
// IControlView and notifies under IID_IBOOLEANCONTROLDATA; a check box adds
// ITriStateControlData and notifies under IID_ITRISTATECONTROLDATA. A
// plug-in's panel boss class derives from kPanelBoss and adds its observer
// under IID_IOBSERVER.
#include "host/ObjectModel.h"
#include "host/Types.h"
#include "host/api.h"

typedef uint32 WidgetID;
enum : uint32 { kInvalidWidgetID = 0 };

enum : uint32_t {
  IID_ISUBJECT = 0x0119,
  IID_IOBSERVER = 0x011A,
  IID_ICONTROLVIEW = 0x0601,
  // The protocol a button's press is notified under.
  IID_IBOOLEANCONTROLDATA = 0x0602,
  IID_IPANELCONTROLDATA = 0x0607,
  IID_ITRISTATECONTROLDATA = 0x062B,
};

// Change classes the controls notify with.
enum : uint32_t {
  kTrueStateMessage = 0x0768,     // a button pressed, a check box turned on
  kFalseStateMessage = 0x0769,    // a check box turned off
  kUnknownStateMessage = 0x076A,  // a check box set to its mixed state
};

// Host boss classes of panels and widgets.
enum : uint32_t {
  kPanelBoss = 0x0C10,           // a panel: subject, control view, panel control data
  kButtonWidgetBoss = 0x0C11,    // a push button
  kCheckBoxWidgetBoss = 0x0C12,  // a check box (tri-state control data)
  kGroupWidgetBoss = 0x0C13,     // a group of widgets inside a panel
  kLabelWidgetBoss = 0x0C14,     // static text
};

class IObserver;

// Something others can watch. Observers attach for a protocol (usually the
// ID of the interface whose data changes) and under the interface ID by which
// the subject reaches them on their boss.
class ISubject : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISUBJECT };

  // observer is any interface of the observer's boss; the subject reaches
  // the observer through observerIID on that boss. Attaching the same
  // (boss, protocol, observerIID) twice keeps one attachment.
  virtual void AttachObserver(IPMUnknown* observer, const PMIID& protocol,
                              const PMIID& observerIID = IID_IOBSERVER) = 0;
  virtual void DetachObserver(IPMUnknown* observer, const PMIID& protocol,
                              const PMIID& observerIID = IID_IOBSERVER) = 0;
  virtual bool16 IsAttached(IPMUnknown* observer, const PMIID& protocol,
                            const PMIID& observerIID = IID_IOBSERVER) const = 0;
  // Observers attached for the protocol (all protocols when it is 0).
  virtual int32 CountObservers(const PMIID& protocol = kInvalidInterfaceID) const = 0;

  // Calls Update(theChange, this subject, protocol, changedBy) on every
  // enabled observer attached for the protocol, in the order they attached.
  // An observer may attach or detach during the call; one detached before
  // its turn is not called.
  virtual void Change(ClassID theChange, const PMIID& protocol, void* changedBy = nullptr) = 0;

 protected:
  ~ISubject() {}
};

class IObserver : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IOBSERVER };

  // A subject the observer is attached to changed.
  virtual void Update(ClassID theChange, ISubject* theSubject, const PMIID& protocol,
                      void* changedBy) = 0;
  // The host starts the observer (its panel is shown) and stops it (hidden).
  virtual void AutoAttach() = 0;
  virtual void AutoDetach() = 0;
  // The interface ID the observer attaches itself under.
  virtual void SetAttachIID(const PMIID& iid) = 0;
  virtual PMIID GetAttachIID() const = 0;
  // A disabled observer is not called by subjects.
  virtual void SetEnabled(bool16 enabled) = 0;
  virtual bool16 IsEnabled() const = 0;
  // A change reported after the fact (the host batches it); data may be null.
  virtual void LazyUpdate(ISubject* theSubject, const PMIID& protocol, const void* data) = 0;

 protected:
  ~IObserver() {}
};

// Base of observers: keeps the boss, the attach IID and the enabled flag;
// Update, AutoAttach, AutoDetach and LazyUpdate do nothing.
class CObserver : public CPMUnknown<IObserver> {
 public:
  explicit CObserver(IPMUnknown* boss, PMIID interfaceID = IID_IOBSERVER)
      : CPMUnknown<IObserver>(boss), fAttachIID(interfaceID), fEnabled(kTrue) {}
  virtual ~CObserver() {}

  void Update(ClassID theChange, ISubject* theSubject, const PMIID& protocol,
              void* changedBy) override {}
  void AutoAttach() override {}
  void AutoDetach() override {}
  void SetAttachIID(const PMIID& iid) override { fAttachIID = iid; }
  PMIID GetAttachIID() const override { return fAttachIID; }
  void SetEnabled(bool16 enabled) override { fEnabled = enabled ? kTrue : kFalse; }
  bool16 IsEnabled() const override { return fEnabled; }
  void LazyUpdate(ISubject* theSubject, const PMIID& protocol, const void* data) override {}

 protected:
  PMIID fAttachIID;
  bool16 fEnabled;
};

class ISelectionMessage;
class ISelectionManager;

// An observer that may follow the active selection. The hooks are there for
// derived classes to override; here none of them does anything, and the
// base never attaches to a selection by itself.
class ActiveSelectionObserver : public CObserver {
 public:
  explicit ActiveSelectionObserver(IPMUnknown* boss, PMIID interfaceID = IID_IOBSERVER)
      : CObserver(boss, interfaceID) {}
  virtual ~ActiveSelectionObserver() {}

 protected:
  virtual void HandleSelectionChanged(const ISelectionMessage* message) {}
  virtual void HandleSelectionAttributeChanged(const ISelectionMessage* message) {}
  virtual void HandleSelectionContextChanged(const ISelectionMessage* message) {}
  virtual void AttachToSelectionSubject(ISelectionManager* selection) {}
  virtual void DetachFromSelectionSubject(ISelectionManager* selection) {}
  virtual void HandleActiveSelectionChanged() {}
  virtual void HandleSelectionUpdate(ClassID theChange, ISubject* theSubject, const PMIID& protocol,
                                     void* changedBy) {}
  // The abstract selection with a reference held; none here.
  virtual ISelectionManager* QueryAbstractSelection() { return nullptr; }
  virtual void AttachToActiveSelection() {}
  virtual void DetachFromActiveSelection() {}
};

// A widget as drawn: its ID, visibility, enabled state and redraws.
class IControlView : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ICONTROLVIEW };

  virtual WidgetID GetWidgetID() const = 0;
  // Asks for a redraw; the headless host counts them.
  virtual void Invalidate() = 0;
  virtual int32 GetRedrawCount() const = 0;
  virtual bool16 IsVisible() const = 0;  // the panel holding it is shown
  virtual bool16 IsEnabled() const = 0;
  virtual void Enable(bool16 enable = kTrue) = 0;
  virtual void Disable() = 0;

 protected:
  ~IControlView() {}
};

// The widgets of a panel (or of a group), in layout order.
//
// Widgets are answered WITHOUT a reference: the panel owns them and they
// live as long as the panel. Do not release what FindWidget or GetWidget
// answer; query other interfaces from them (and release those) as usual.
class IPanelControlData : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IPANELCONTROLDATA };
  // A depth deeper than any panel's nesting of groups: the search reaches
  // every widget.
  enum { kAllLevels = 9999 };

  // The widget with the ID among this panel's widgets and, through groups,
  // their widgets, searching depth levels (1: this panel's own widgets
  // only; kAllLevels: all). Null when not found or depth < 1.
  virtual IControlView* FindWidget(WidgetID id, int32 depth = kAllLevels) const = 0;
  virtual int32 Length() const = 0;
  virtual IControlView* GetWidget(int32 index) const = 0;        // null outside 0..Length()-1
  virtual int32 GetIndex(const IControlView* widget) const = 0;  // -1 when not a direct widget

 protected:
  ~IPanelControlData() {}
};

// A control with two states and a mixed one: a check box.
class ITriStateControlData : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITRISTATECONTROLDATA };
  enum TriState { kUnselected = 0, kSelected = 1, kUnknown = 2 };

  virtual TriState GetState() const = 0;
  // Sets the state; with notifyOfChange the widget's subject notifies
  // kTrueStateMessage (selected), kFalseStateMessage (unselected) or
  // kUnknownStateMessage under IID_ITRISTATECONTROLDATA, even when the state
  // was already that one. Without it nobody hears of the change. With
  // invalidate the widget is redrawn.
  virtual void SetState(TriState state, bool16 notifyOfChange = kTrue,
                        bool16 invalidate = kTrue) = 0;
  virtual void Select(bool16 notifyOfChange = kTrue, bool16 invalidate = kTrue) = 0;
  virtual void Deselect(bool16 notifyOfChange = kTrue, bool16 invalidate = kTrue) = 0;
  virtual void SetUnknown(bool16 notifyOfChange = kTrue, bool16 invalidate = kTrue) = 0;
  virtual bool16 IsSelected() const = 0;
  virtual bool16 IsDeselected() const = 0;
  virtual bool16 IsUnknown() const = 0;

 protected:
  ~ITriStateControlData() {}
};

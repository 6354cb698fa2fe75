// Subjects and observers, control views, panel control data, check boxes,
// and the panels the headless host builds from a plug-in's panel resource.
#include <algorithm>

#include "Boss.h"
#include "runtime/Numbers.h"
#include "host/Documents.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/Panels.h"

namespace host {

using detail::Hex;
using detail::HostImpl;

namespace {

enum : ImplementationID {
  kSubjectImpl = 0x0C40,
  kControlViewImpl,
  kPanelControlDataImpl,
  kTriStateControlDataImpl,
};

// Keeps the observers of one boss and calls them on a change. It holds no references to them: an
// attachment stores an address and serial numbers, and Change checks that a boss still exists
// before using it. An observer that is not a boss cannot be checked this way, so it must detach
// before it is destroyed.
class Subject : public HostImpl<ISubject> {
 public:
  using HostImpl::HostImpl;

  void AttachObserver(IPMUnknown* observer, const PMIID& protocol,
                      const PMIID& observerIID) override {
    if (!observer) return;
    Key key = KeyOf(observer);
    // Attaching the same boss, protocol and interface again is ignored, so one change does not
    // call it twice for the same attachment.
    if (Find(key.first, protocol, observerIID) != fAttached.end()) return;
    unsigned long long bossSerial =
        key.second ? static_cast<const detail::Boss*>(key.first)->Serial() : 0;
    try {
      fAttached.push_back(
          Attachment{key.first, key.second, bossSerial, protocol, observerIID, ++fSerial});
    } catch (...) {
    }
  }

  void DetachObserver(IPMUnknown* observer, const PMIID& protocol,
                      const PMIID& observerIID) override {
    if (!observer) return;
    auto it = Find(KeyOf(observer).first, protocol, observerIID);
    if (it != fAttached.end()) fAttached.erase(it);
  }

  bool16 IsAttached(IPMUnknown* observer, const PMIID& protocol,
                    const PMIID& observerIID) const override {
    if (!observer) return kFalse;
    return Find(KeyOf(observer).first, protocol, observerIID) != fAttached.end() ? kTrue : kFalse;
  }

  // kInvalidInterfaceID counts the attachments of all protocols. A boss that vanished without
  // detaching still counts until a Change for its protocol drops the entry.
  int32 CountObservers(const PMIID& protocol) const override {
    int32 n = 0;
    for (const Attachment& a : fAttached)
      if (protocol == kInvalidInterfaceID || a.protocol == protocol) ++n;
    return n;
  }

  void Change(ClassID theChange, const PMIID& protocol, void* changedBy) override {
    // The loop runs over a copy because Update may attach or detach observers and so alter
    // fAttached. An observer attached during the run is first called at the next change.
    std::vector<Attachment> now;
    try {
      for (const Attachment& a : fAttached)
        if (a.protocol == protocol) now.push_back(a);
    } catch (...) {
      return;
    }
    // Keep our own boss alive while observers run: one may let go of it.
    fBoss->AddRef();
    for (const Attachment& a : now) {
      // Skips an observer that an earlier one in this same run has detached.
      if (!StillAttached(a.serial)) continue;
      // The order of the tests matters: Serial reads through the pointer, so it may run only once
      // IsLiveBoss has accepted the address. The serial then rules out a new boss that was created
      // at the old one's address.
      if (a.isBoss && !(IsLiveBoss(a.observer) &&
                        static_cast<const detail::Boss*>(a.observer)->Serial() == a.bossSerial)) {
        Drop(a.serial);  // went away without detaching
        continue;
      }
      // The returned reference must be given back below. Exceptions from Update are swallowed so
      // that Release is still reached and the remaining observers are still called.
      IObserver* o = static_cast<IObserver*>(a.observer->QueryInterface(a.iid));
      if (!o) continue;
      if (o->IsEnabled()) {
        try {
          o->Update(theChange, this, protocol, changedBy);
        } catch (...) {
        }
      }
      o->Release();
    }
    fBoss->Release();
  }

 private:
  struct Attachment {
    const IPMUnknown* observer;  // the observer's boss (or the pointer given, when not a boss)
    bool isBoss;
    unsigned long long bossSerial;  // tells a new boss at the same address from the one attached
    PMIID protocol;
    PMIID iid;
    unsigned long long serial;
  };
  typedef std::pair<const IPMUnknown*, bool> Key;

  // Observers are kept by boss, so that any interface of it names the same one.
  static Key KeyOf(IPMUnknown* observer) {
    // The reference is dropped at once, since the address serves as an identity and not as
    // ownership.
    IPMUnknown* boss = observer->QueryInterface(IID_IUNKNOWN);
    if (!boss) return Key(observer, false);
    boss->Release();
    return Key(boss, IsLiveBoss(boss));
  }
  std::vector<Attachment>::const_iterator Find(const IPMUnknown* observer, PMIID protocol,
                                               PMIID iid) const {
    return std::find_if(fAttached.begin(), fAttached.end(), [&](const Attachment& a) {
      return a.observer == observer && a.protocol == protocol && a.iid == iid;
    });
  }
  bool StillAttached(unsigned long long serial) const {
    for (const Attachment& a : fAttached)
      if (a.serial == serial) return true;
    return false;
  }
  void Drop(unsigned long long serial) {
    fAttached.erase(std::remove_if(fAttached.begin(), fAttached.end(),
                                   [&](const Attachment& a) { return a.serial == serial; }),
                    fAttached.end());
  }

  std::vector<Attachment> fAttached;
  // Number of the latest attachment. It only grows, so detaching and attaching again gives a new
  // number, and a Change already running does not mistake the new entry for the one it copied.
  unsigned long long fSerial = 0;
};

// Visibility, enabling and identity of a panel or widget. Invalidate draws nothing and just counts
// requests, which GetRedrawCount reports. The fields are public because the panel functions below
// set and read them directly.
class ControlView : public HostImpl<IControlView> {
 public:
  using HostImpl::HostImpl;

  WidgetID GetWidgetID() const override { return fID; }
  void Invalidate() override { ++fRedraws; }
  int32 GetRedrawCount() const override { return fRedraws; }
  bool16 IsVisible() const override { return fVisible ? kTrue : kFalse; }
  bool16 IsEnabled() const override { return fEnabled ? kTrue : kFalse; }
  void Enable(bool16 enable) override { fEnabled = enable != kFalse; }
  void Disable() override { fEnabled = false; }

  WidgetID fID = kInvalidWidgetID;
  // Has meaning only when fIsWidget is true; CreatePanel sets both together with the ID.
  WidgetDecl::Kind fKind = WidgetDecl::kGroup;
  bool fIsWidget = false;  // false for the panel itself
  bool fVisible = false;
  bool fEnabled = true;
  int32 fRedraws = 0;
};

// Gives null when the boss has no control view, and also when its view is of another class than
// ControlView. The pointer is borrowed, so callers do not release it.
ControlView* ViewOf(const IPMUnknown* boss) {
  return dynamic_cast<ControlView*>(PeekInterface(boss, IID_ICONTROLVIEW));
}

class PanelControlData : public HostImpl<IPanelControlData> {
 public:
  using HostImpl::HostImpl;
  ~PanelControlData() override {
    // Widgets are released in the reverse of the order in which they were added.
    for (size_t i = fWidgets.size(); i-- > 0;) ReleaseOwned(fWidgets[i]);
  }

  // Checks the direct widgets first and only then enters nested groups, each of which uses up one
  // level. Depth 1 covers the direct widgets alone, depth 2 also those inside their groups, and
  // anything below 1 finds nothing. The returned view is borrowed.
  IControlView* FindWidget(WidgetID id, int32 depth) const override {
    if (depth < 1) return nullptr;
    for (IPMUnknown* w : fWidgets) {
      IControlView* view = static_cast<IControlView*>(PeekInterface(w, IID_ICONTROLVIEW));
      if (view && view->GetWidgetID() == id) return view;
    }
    if (depth == 1) return nullptr;
    for (IPMUnknown* w : fWidgets)
      if (auto* inner = static_cast<IPanelControlData*>(PeekInterface(w, IID_IPANELCONTROLDATA)))
        if (IControlView* found = inner->FindWidget(id, depth - 1)) return found;
    return nullptr;
  }
  int32 Length() const override { return static_cast<int32>(fWidgets.size()); }
  IControlView* GetWidget(int32 index) const override {
    if (index < 0 || index >= Length()) return nullptr;
    return static_cast<IControlView*>(PeekInterface(fWidgets[index], IID_ICONTROLVIEW));
  }
  int32 GetIndex(const IControlView* widget) const override {
    for (int32 i = 0; i < Length(); ++i)
      if (GetWidget(i) == widget) return i;
    return -1;
  }

  std::vector<IPMUnknown*> fWidgets;  // held as owner
};

class TriStateControlData : public HostImpl<ITriStateControlData> {
 public:
  using HostImpl::HostImpl;

  TriState GetState() const override { return fState; }
  // The state is stored and the view invalidated before observers are told, so an observer that
  // reads the state in Update sees the new value. Setting the present state again still notifies;
  // ClickCheckBox makes that comparison itself. A value outside the three states is ignored.
  void SetState(TriState state, bool16 notifyOfChange, bool16 invalidate) override {
    if (state != kUnselected && state != kSelected && state != kUnknown) return;
    fState = state;
    if (invalidate)
      if (auto* view = static_cast<IControlView*>(PeekInterface(fBoss, IID_ICONTROLVIEW)))
        view->Invalidate();
    if (!notifyOfChange) return;
    auto* subject = static_cast<ISubject*>(PeekInterface(fBoss, IID_ISUBJECT));
    if (!subject) return;
    ClassID change = state == kSelected     ? kTrueStateMessage
                     : state == kUnselected ? kFalseStateMessage
                                            : kUnknownStateMessage;
    // The pointer reaches observers as void*, so the cast fixes which type they must cast it back
    // to: ITriStateControlData*.
    subject->Change(change, IID_ITRISTATECONTROLDATA, static_cast<ITriStateControlData*>(this));
  }
  void Select(bool16 notify, bool16 invalidate) override {
    SetState(kSelected, notify, invalidate);
  }
  void Deselect(bool16 notify, bool16 invalidate) override {
    SetState(kUnselected, notify, invalidate);
  }
  void SetUnknown(bool16 notify, bool16 invalidate) override {
    SetState(kUnknown, notify, invalidate);
  }
  bool16 IsSelected() const override { return fState == kSelected ? kTrue : kFalse; }
  bool16 IsDeselected() const override { return fState == kUnselected ? kTrue : kFalse; }
  bool16 IsUnknown() const override { return fState == kUnknown ? kTrue : kFalse; }

 private:
  TriState fState = kUnselected;
};

// Subject, ControlView and PanelControlData are tied to their implementation IDs here; the widget
// classes below name them by ID alone. Only the panel and the group carry panel control data, so
// only they can contain widgets.
HostClass gPanelClass = HostClass(kPanelBoss, kInvalidClass, "kPanelBoss")
                            .Add<Subject>(IID_ISUBJECT, kSubjectImpl)
                            .Add<ControlView>(IID_ICONTROLVIEW, kControlViewImpl)
                            .Add<PanelControlData>(IID_IPANELCONTROLDATA, kPanelControlDataImpl);
HostClass gButtonClass = HostClass(kButtonWidgetBoss, kInvalidClass, "kButtonWidgetBoss")
                             .Add(IID_ISUBJECT, kSubjectImpl)
                             .Add(IID_ICONTROLVIEW, kControlViewImpl);
HostClass gCheckBoxClass =
    HostClass(kCheckBoxWidgetBoss, kInvalidClass, "kCheckBoxWidgetBoss")
        .Add(IID_ISUBJECT, kSubjectImpl)
        .Add(IID_ICONTROLVIEW, kControlViewImpl)
        .Add<TriStateControlData>(IID_ITRISTATECONTROLDATA, kTriStateControlDataImpl);
HostClass gGroupClass = HostClass(kGroupWidgetBoss, kInvalidClass, "kGroupWidgetBoss")
                            .Add(IID_ISUBJECT, kSubjectImpl)
                            .Add(IID_ICONTROLVIEW, kControlViewImpl)
                            .Add(IID_IPANELCONTROLDATA, kPanelControlDataImpl);
// A label has no subject, so observers cannot attach to it.
HostClass gLabelClass = HostClass(kLabelWidgetBoss, kInvalidClass, "kLabelWidgetBoss")
                            .Add(IID_ICONTROLVIEW, kControlViewImpl);

ClassID ClassOfKind(WidgetDecl::Kind kind) {
  switch (kind) {
    case WidgetDecl::kButton:
      return kButtonWidgetBoss;
    case WidgetDecl::kCheckBox:
      return kCheckBoxWidgetBoss;
    case WidgetDecl::kLabel:
      return kLabelWidgetBoss;
    case WidgetDecl::kGroup:
      return kGroupWidgetBoss;
  }
  return kInvalidClass;
}

// Marks the panel and everything in it shown or hidden.
void SetVisible(const IPMUnknown* boss, bool visible) {
  if (ControlView* view = ViewOf(boss)) view->fVisible = visible;
  // The flag is written to each nested widget as well, which is why UsableWidget can judge by the
  // widget's own flag without asking its groups.
  if (auto* data = dynamic_cast<PanelControlData*>(PeekInterface(boss, IID_IPANELCONTROLDATA)))
    for (IPMUnknown* w : data->fWidgets) SetVisible(w, visible);
}

// The host calls its observer through the interface, holding a reference.
void CallObserver(IPMUnknown* panel, bool attach) {
  // A panel without an observer is fine and is simply skipped. Exceptions from the observer are
  // swallowed, so the reference is given back either way.
  IObserver* observer = static_cast<IObserver*>(panel->QueryInterface(IID_IOBSERVER));
  if (!observer) return;
  try {
    if (attach)
      observer->AutoAttach();
    else
      observer->AutoDetach();
  } catch (...) {
  }
  observer->Release();
}

// Finds a widget that a user could operate now: present, of the wanted kind, shown and enabled.
// The checks run in that order and error describes the first one that fails. A returned view is
// borrowed from the panel.
ControlView* UsableWidget(IPMUnknown* panel, WidgetID id, WidgetDecl::Kind kind,
                          std::string& error) {
  ControlView* view = dynamic_cast<ControlView*>(FindPanelWidget(panel, id));
  if (!view || !view->fIsWidget) {
    error = "the panel has no widget " + Hex(id);
    return nullptr;
  }
  if (view->fKind != kind) {
    error = "widget " + Hex(id) + " is a " + WidgetKindName(view->fKind) + ", not a " +
            WidgetKindName(kind);
    return nullptr;
  }
  if (!view->fVisible) {
    error = "widget " + Hex(id) + " is not shown (the panel is hidden)";
    return nullptr;
  }
  if (!view->fEnabled) {
    error = "widget " + Hex(id) + " is disabled";
    return nullptr;
  }
  return view;
}

}  // namespace

// Builds a hidden panel with its widgets and returns it to the caller, who frees it with
// DestroyPanel. Widgets are made in the order of the declaration, so a group must be listed before
// the widgets that name it. On failure the result is null, error gives the reason, and releasing
// the panel also releases the widgets added so far.
IPMUnknown* CreatePanel(const PanelDecl& decl, std::string& error) {
  IPMUnknown* panel = NewOwnedBoss(decl.boss, nullptr, kInvalidUID);
  if (!panel) {
    error = "panel boss class " + Hex(decl.boss) + " is not defined";
    return nullptr;
  }
  auto* data = dynamic_cast<PanelControlData*>(PeekInterface(panel, IID_IPANELCONTROLDATA));
  ControlView* panelView = ViewOf(panel);
  // A derived class may replace these interfaces. The code below needs the implementations of this
  // file for the first two, and any subject will do for the third.
  if (!data || !panelView || !PeekInterface(panel, IID_ISUBJECT)) {
    ReleaseOwned(panel);
    error = "panel boss class " + Hex(decl.boss) + " carries no panel (derive it from kPanelBoss " +
            Hex(kPanelBoss) + ")";
    return nullptr;
  }
  try {
    for (const WidgetDecl& w : decl.widgets) {
      PanelControlData* into = data;
      if (w.group != kInvalidWidgetID) {
        // The search covers all levels, so a group may lie inside another group. Naming a button
        // here finds a widget but no panel data, and ends in the same error as an unknown ID.
        IControlView* group = data->FindWidget(w.group, IPanelControlData::kAllLevels);
        into = group ? dynamic_cast<PanelControlData*>(PeekInterface(group, IID_IPANELCONTROLDATA))
                     : nullptr;
        if (!into) {
          ReleaseOwned(panel);
          error = "widget " + Hex(w.id) + ": " + Hex(w.group) + " is not a group of the panel";
          return nullptr;
        }
      }
      // IDs must be unique in the whole panel, not just within a group, because FindPanelWidget
      // searches by ID alone.
      if (data->FindWidget(w.id, IPanelControlData::kAllLevels)) {
        ReleaseOwned(panel);
        error = "widget " + Hex(w.id) + " is given twice";
        return nullptr;
      }
      IPMUnknown* boss = NewOwnedBoss(ClassOfKind(w.kind), nullptr, kInvalidUID);
      // Joins the memory failures handled below, where the half-built panel is released.
      if (!boss) throw std::bad_alloc();
      into->fWidgets.push_back(boss);
      ControlView* view = ViewOf(boss);
      view->fID = w.id;
      view->fKind = w.kind;
      view->fIsWidget = true;
    }
  } catch (...) {
    ReleaseOwned(panel);
    error = "out of memory";
    return nullptr;
  }
  // The observer is made with the panel, as the host does.
  PeekInterface(panel, IID_IOBSERVER);
  return panel;
}

void DestroyPanel(IPMUnknown* panel) {
  if (!panel) return;
  // Hiding first lets the observer run AutoDetach while the panel and its widgets still exist.
  HidePanel(panel);
  ReleaseOwned(panel);
}

void ShowPanel(IPMUnknown* panel) {
  ControlView* view = panel ? ViewOf(panel) : nullptr;
  // A panel already shown is left alone, so AutoAttach runs once for each change from hidden to
  // shown.
  if (!view || view->fVisible) return;
  // The widgets are marked shown before AutoAttach, so an observer that operates them there finds
  // them usable.
  SetVisible(panel, true);
  CallObserver(panel, true);
}

void HidePanel(IPMUnknown* panel) {
  ControlView* view = panel ? ViewOf(panel) : nullptr;
  if (!view || !view->fVisible) return;
  // The reverse of ShowPanel: the observer detaches while the widgets still count as shown.
  CallObserver(panel, false);
  SetVisible(panel, false);
}

// Returns null for a null panel, a boss without panel data or an unknown ID. The view belongs to
// the panel and must not be released by the caller.
IControlView* FindPanelWidget(const IPMUnknown* panel, WidgetID id) {
  auto* data = panel ? static_cast<IPanelControlData*>(PeekInterface(panel, IID_IPANELCONTROLDATA))
                     : nullptr;
  return data ? data->FindWidget(id, IPanelControlData::kAllLevels) : nullptr;
}

bool PressButton(IPMUnknown* panel, WidgetID id, std::string& error) {
  ControlView* view = UsableWidget(panel, id, WidgetDecl::kButton, error);
  if (!view) return false;
  // Holds the button's boss for the whole call, since an observer may tear down the panel while it
  // is being notified.
  IPMUnknown* widget = view->QueryInterface(IID_IUNKNOWN);
  view->Invalidate();
  // Reaches only observers attached under IID_IBOOLEANCONTROLDATA. No changed object is passed, so
  // their changedBy is null.
  if (auto* subject = static_cast<ISubject*>(PeekInterface(widget, IID_ISUBJECT)))
    subject->Change(kTrueStateMessage, IID_IBOOLEANCONTROLDATA, nullptr);
  widget->Release();
  return true;
}

// Puts a check box into the wanted state as a click would. The return value tells whether the box
// could be operated, and changed, which may be null, whether its state differed. With on true and
// the box already selected, the call returns true, changed stays false and no observer is called.
bool ClickCheckBox(IPMUnknown* panel, WidgetID id, bool on, std::string& error, bool* changed) {
  if (changed) *changed = false;
  ControlView* view = UsableWidget(panel, id, WidgetDecl::kCheckBox, error);
  if (!view) return false;
  InterfacePtr<ITriStateControlData> data(view, IID_ITRISTATECONTROLDATA);
  if (!data) {
    error = "widget " + Hex(id) + " has no check box data";
    return false;
  }
  ITriStateControlData::TriState want =
      on ? ITriStateControlData::kSelected : ITriStateControlData::kUnselected;
  if (data->GetState() == want) return true;
  // Set before SetState, which runs the observers.
  if (changed) *changed = true;
  data->SetState(want, kTrue, kTrue);
  return true;
}

}  // namespace host

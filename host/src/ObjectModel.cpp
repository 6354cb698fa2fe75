// Boss classes, implementation registry, bosses and the reference audit.
#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_set>

#include "Boss.h"
#include "runtime/Numbers.h"
#include "host/Documents.h"
#include "runtime/ObjectRuntime.h"

namespace host {
namespace detail {

namespace {

// The owner can differ from the owner of the class, since a plug-in's table may add interfaces to
// a class defined elsewhere. ForgetPlugin therefore checks bindings and classes separately.
struct Binding {
  PMIID iid;
  ImplementationID impl;
  PluginID owner;
};

// The parent is kept by ID, not by pointer, and is looked up again on each walk, so a parent that
// has been forgotten simply ends the search.
struct ClassDef {
  bool implicit = false;  // made by a binding that came before the definition
  ClassID parent = kInvalidClass;
  std::string name;
  PluginID owner = kInvalidPlugin;
  std::vector<Binding> bindings;
};

struct ImplRecord {
  PluginID plugin;
  ImplementationEntry entry;
};

// Lives for the whole process: bosses may be released from other modules'
// static destructors, after this file's statics would be gone.
struct Registry {
  std::map<ImplementationID, ImplRecord> impls;
  std::map<ClassID, ClassDef> classes;
  std::map<unsigned long long, Boss*> live;       // by serial: in creation order
  std::unordered_set<const IPMUnknown*> members;  // the same, to tell ours from others
  std::vector<std::string> faults;                // releases the audit must report
  // Raised before use, so the first boss gets 1. Numbers are not reused, which keeps the live map
  // in creation order.
  unsigned long long serial = 0;
};

// Created on the first call, so static constructors may register classes whatever order they run
// in.
Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

// The binding for an interface on a class or its ancestors.
const Binding* FindBinding(ClassID cls, PMIID iid) {
  Registry& r = R();
  // The nearest class wins, so a binding on a child hides the one it would inherit. The limit of
  // 32 levels ends the walk when parents form a loop. The pointer returned points into the class's
  // vector and holds only until its bindings change.
  for (int depth = 0; depth < 32 && cls != kInvalidClass; ++depth) {
    auto it = r.classes.find(cls);
    if (it == r.classes.end()) return nullptr;
    for (const Binding& b : it->second.bindings)
      if (b.iid == iid) return &b;
    cls = it->second.parent;
  }
  return nullptr;
}

}  // namespace

// The owner's references count in both fRefs and fOwnerRefs, so the difference is what everybody
// else holds. The new boss is entered in members and live together or in neither.
Boss::Boss(ClassID cls, IDataBase* db, UID uid, int32 ownerRefs)
    : fClass(cls),
      fDataBase(db),
      fUid(uid),
      fRefs(ownerRefs),
      fOwnerRefs(ownerRefs),
      fSerial(++R().serial) {
  R().members.insert(this);
  try {
    R().live.emplace(fSerial, this);
  } catch (...) {
    // A constructor that throws leaves no object, so its address must not stay where AsBoss and
    // IsLiveBoss look.
    R().members.erase(this);
    throw;
  }
}

// Every non-null answer costs the caller one Release. The count is that of the whole boss,
// whichever interface was asked for, and a query that fails leaves it unchanged.
IPMUnknown* Boss::QueryInterface(PMIID iid) const {
  // A reference handed out now would outlast the boss, which Destroy is about to delete.
  if (fDying) return nullptr;
  if (iid == IID_IUNKNOWN) {
    AddRef();
    return const_cast<Boss*>(this);
  }
  for (const Instance& in : fInstances)
    if (in.iid == iid) {
      AddRef();
      return in.object;
    }
  IPMUnknown* made = Construct(iid);
  if (made) AddRef();
  return made;
}

// The same lookup without a reference, so the result lasts only as long as the instance does. A
// dying boss still shows the instances not yet destroyed, but builds no new ones.
IPMUnknown* Boss::Peek(PMIID iid) const {
  for (const Instance& in : fInstances)
    if (in.iid == iid) return in.object;
  return fDying ? nullptr : Construct(iid);
}

// Builds the implementation for an interface the first time it is asked for,
// in memory the host allocates; an implementation asking for itself while
// it is being built gets nothing.
IPMUnknown* Boss::Construct(PMIID iid) const {
  // Having no binding and having a binding whose implementation is not registered both end in
  // null. Bindings may be made before the implementation exists, so the second case shows up only
  // here.
  const Binding* binding = FindBinding(fClass, iid);
  if (!binding) return nullptr;
  auto rec = R().impls.find(binding->impl);
  if (rec == R().impls.end()) return nullptr;
  // Without this, two implementations whose constructors ask for each other would recurse without
  // end. The inner request gets null and must cope with it.
  if (std::find(fConstructing.begin(), fConstructing.end(), iid) != fConstructing.end())
    return nullptr;
  // Copied, so nothing below depends on the registry record while the plug-in's constructor runs.
  const ImplementationEntry entry = rec->second.entry;
  const PluginID plugin = rec->second.plugin;
  size_t size = entry.size();
  void* memory = ::operator new(size ? size : 1, std::nothrow);
  if (!memory) return nullptr;
  try {
    // Done before the constructor runs, so that a shortage of memory found here costs only the raw
    // block.
    fInstances.reserve(fInstances.size() + 1);
    fConstructing.push_back(iid);
  } catch (...) {
    ::operator delete(memory);
    return nullptr;
  }
  IPMUnknown* object = entry.create(memory, const_cast<Boss*>(this));
  fConstructing.erase(std::find(fConstructing.begin(), fConstructing.end(), iid));
  if (!object) {
    ::operator delete(memory);
    return nullptr;
  }
  // The constructor may have built siblings; reserve again for this one.
  try {
    fInstances.push_back(Instance{iid, plugin, entry.destroy, memory, object});
  } catch (...) {
    // The object is complete by now, so it must be destroyed before its memory goes.
    entry.destroy(object);
    ::operator delete(memory);
    return nullptr;
  }
  return object;
}

void Boss::AddRef() const { ++fRefs; }

// Gives back a borrowed reference and never one of the owner's. With three references, one of them
// the owner's, two calls succeed and the next finds 1 - 1 = 0, records a fault and leaves the
// count alone. Without an owner, the last call destroys the boss.
void Boss::Release() const {
  // An implementation may release its boss from its destructor; acting on that would start Destroy
  // a second time.
  if (fDying) return;
  if (fRefs - fOwnerRefs <= 0) {
    // Released more often than referenced: keep the object for its owner,
    // and let the audit say so.
    try {
      std::string what = ClassName(fClass);
      what = (what.empty() ? "boss" : what) + " (" + Hex(fClass) + ")";
      if (fUid != kInvalidUID) what += " uid " + std::to_string(fUid);
      R().faults.push_back(what + ": released more often than referenced");
    } catch (...) {
    }
    return;
  }
  if (--fRefs == 0) Destroy();
}

// Gives back one owner reference. The boss goes at once if nobody else holds it; otherwise it
// lives until the last Release. The caller must not touch it afterwards.
void Boss::ReleaseOwner() {
  if (fOwnerRefs <= 0) return;
  --fOwnerRefs;
  if (--fRefs == 0) Destroy();
}

// Two steps, matching Construct: the plug-in's function ends the object, then the host frees the
// block it allocated.
void Boss::DestroyInstance(Instance& in) const {
  if (in.destroy) in.destroy(in.object);
  ::operator delete(in.memory);
}

// Removes one plug-in's instances and leaves the boss with the others. Going backward keeps the
// remaining indexes valid after an erase and destroys the newest first.
void Boss::DestroyPluginObjects(PluginID plugin) {
  for (size_t i = fInstances.size(); i-- > 0;) {
    if (fInstances[i].plugin != plugin) continue;
    // Taken out of the list first, so the instance cannot be looked up while its destructor runs.
    Instance in = fInstances[i];
    fInstances.erase(fInstances.begin() + i);
    DestroyInstance(in);
  }
}

// Last in, first out: an implementation may rely on one built before it.
void Boss::Destroy() const {
  // Set before anything is destroyed. From here QueryInterface answers null and Release does
  // nothing, so the instances' destructors may call both.
  fDying = true;
  while (!fInstances.empty()) {
    Instance in = fInstances.back();
    fInstances.pop_back();
    DestroyInstance(in);
  }
  // Done after the instances are gone, so the boss still counts as live while their destructors
  // run.
  R().live.erase(fSerial);
  R().members.erase(this);
  delete this;
}

// Finds the boss behind any of its interfaces, relying on the object to answer IID_IUNKNOWN with
// that boss. The query's reference is returned at once, so the result is borrowed. A dying boss
// and an object of some other kind both give null.
const Boss* AsBoss(const IPMUnknown* object) {
  if (!object) return nullptr;
  IPMUnknown* boss = object->QueryInterface(IID_IUNKNOWN);
  if (!boss) return nullptr;
  boss->Release();
  // Only our own bosses answer IID_IUNKNOWN with themselves.
  return R().members.count(boss) ? static_cast<const Boss*>(boss) : nullptr;
}

}  // namespace detail

using namespace detail;

// The parent is not checked here; ApplyBossTable does that for tables. A null name is stored as an
// empty one, and a second definition of the same class fails.
ErrorCode DefineBossClass(ClassID boss, ClassID parent, const char* name, PluginID owner) {
  if (boss == kInvalidClass || owner == kInvalidPlugin) return kFailure;
  try {
    auto& classes = R().classes;
    auto it = classes.find(boss);
    if (it != classes.end()) {
      // The host's own start-up code may bind before it defines.
      if (!it->second.implicit || owner != kHostPluginID) return kFailure;
      // Completes the placeholder in place, so the bindings it has collected stay.
      it->second.implicit = false;
      it->second.parent = parent;
      it->second.name = name ? name : "";
      return kSuccess;
    }
    ClassDef def;
    def.parent = parent;
    def.name = name ? name : "";
    def.owner = owner;
    classes.emplace(boss, std::move(def));
    return kSuccess;
  } catch (...) {
    return kOutOfMemoryError;
  }
}

// IID_IUNKNOWN cannot be bound because the boss answers it itself. The implementation need not be
// registered yet, since it is looked up when the interface is first built.
ErrorCode AddToBossClass(ClassID boss, PMIID iid, ImplementationID impl, PluginID owner) {
  if (iid == kInvalidInterfaceID || iid == IID_IUNKNOWN || impl == kInvalidImpl) return kFailure;
  try {
    auto it = R().classes.find(boss);
    if (it == R().classes.end()) {
      // Only the host may bind to a class that does not exist yet; it gets a placeholder for
      // DefineBossClass to complete. A plug-in must define the class first.
      if (owner != kHostPluginID) return kNotFoundError;
      ClassDef def;
      def.implicit = true;
      def.owner = kHostPluginID;
      it = R().classes.emplace(boss, std::move(def)).first;
    }
    // Looks at this class alone, so an interface bound on an ancestor can still be overridden.
    for (const Binding& b : it->second.bindings)
      if (b.iid == iid) return kFailure;
    it->second.bindings.push_back(Binding{iid, impl, owner});
    return kSuccess;
  } catch (...) {
    return kOutOfMemoryError;
  }
}

// Implementation IDs are shared by all plug-ins: the first registration wins and a later one with
// the same ID fails.
ErrorCode RegisterImplementation(PluginID plugin, const ImplementationEntry& entry) {
  if (plugin == kInvalidPlugin || entry.id == kInvalidImpl || !entry.create || !entry.destroy ||
      !entry.size)
    return kFailure;
  try {
    auto& impls = R().impls;
    if (impls.count(entry.id)) return kFailure;
    impls.emplace(entry.id, ImplRecord{plugin, entry});
    return kSuccess;
  } catch (...) {
    return kOutOfMemoryError;
  }
}

bool IsImplementationRegistered(ImplementationID id) { return R().impls.count(id) > 0; }
// A placeholder made by an early host binding does not count as defined, although NewBoss accepts
// it.
bool IsClassDefined(ClassID boss) {
  auto it = R().classes.find(boss);
  return it != R().classes.end() && !it->second.implicit;
}

// Not null even for an unknown class. The pointer belongs to the registry and is valid until the
// class is renamed or forgotten.
const char* ClassName(ClassID boss) {
  auto it = R().classes.find(boss);
  return it == R().classes.end() ? "" : it->second.name.c_str();
}

HostClass::HostClass(ClassID boss, ClassID parent, const char* name) : fBoss(boss) {
  DefineBossClass(boss, parent, name, kHostPluginID);
}

// Binds as the host and returns itself, so one declaration can chain several interfaces.
HostClass& HostClass::Add(PMIID iid, ImplementationID impl) {
  AddToBossClass(fBoss, iid, impl, kHostPluginID);
  return *this;
}

// --- boss table -------------------------------------------------------------

bool ParseBossTable(const std::string& text, std::vector<BossTableEntry>& out, std::string& error) {
  // Swapped into out only at the end, so a bad line leaves the caller's table as it was.
  std::vector<BossTableEntry> table;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A comment may start anywhere in a line, so a name cannot contain this character.
    std::string::size_type hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    // Splitting on white space also drops the carriage return that getline leaves in a file with
    // Windows line ends.
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) {
      error = "boss table line " + std::to_string(number) + ": " + why;
      return false;
    };
    BossTableEntry e{};
    e.line = number;
    uint32 a = 0, b = 0, c = 0;
    if (w[0] == "class") {
      if (w.size() != 4) return fail("expected 'class BOSS PARENT NAME'");
      if (!ParseNumber(w[1], a) || a == 0) return fail("bad boss class ID '" + w[1] + "'");
      // Zero is allowed here, unlike in the other ID fields, and means the class has no parent.
      if (!ParseNumber(w[2], b)) return fail("bad parent class ID '" + w[2] + "'");
      e.kind = BossTableEntry::kClass;
      e.name = w[3];
    } else if (w[0] == "impl") {
      if (w.size() != 4) return fail("expected 'impl BOSS IID IMPL'");
      if (!ParseNumber(w[1], a) || a == 0) return fail("bad boss class ID '" + w[1] + "'");
      if (!ParseNumber(w[2], b) || b == 0 || b == IID_IUNKNOWN)
        return fail("bad interface ID '" + w[2] + "'");
      if (!ParseNumber(w[3], c) || c == 0) return fail("bad implementation ID '" + w[3] + "'");
      e.kind = BossTableEntry::kImpl;
    } else {
      return fail("unknown declaration '" + w[0] + "' (expected class or impl)");
    }
    e.boss = a;
    // Has two meanings: the parent for a class line, the interface for an impl line. "class 300 0
    // Box" gives boss 300, second 0 and impl 0.
    e.second = b;
    e.impl = c;
    table.push_back(e);
  }
  out.swap(table);
  return true;
}

// Checked as a whole before anything changes, so a bad table leaves the
// registry as it was.
bool ApplyBossTable(PluginID plugin, const std::vector<BossTableEntry>& table, std::string& error) {
  if (plugin == kInvalidPlugin || plugin == kHostPluginID) {
    error = "boss table: invalid plug-in ID";
    return false;
  }
  auto& classes = R().classes;
  // These two maps hold what the table itself would add, so that repeats within it are caught and
  // its lines may refer to each other.
  std::map<ClassID, int> newClasses;
  std::map<std::pair<ClassID, PMIID>, int> newBindings;
  auto at = [](const BossTableEntry& e) {
    return "boss table line " + std::to_string(e.line) + ": ";
  };
  // Class lines are gathered first, so a parent or an impl line may name a class that appears
  // further down.
  for (const BossTableEntry& e : table) {
    if (e.kind != BossTableEntry::kClass) continue;
    if (classes.count(e.boss) || newClasses.count(e.boss)) {
      error = at(e) + "boss class " + Hex(e.boss) + " is already defined";
      return false;
    }
    newClasses[e.boss] = e.line;
  }
  for (const BossTableEntry& e : table) {
    if (e.kind == BossTableEntry::kClass) {
      if (e.second && !classes.count(e.second) && !newClasses.count(e.second)) {
        error = at(e) + "parent class " + Hex(e.second) + " is not defined";
        return false;
      }
      continue;
    }
    auto existing = classes.find(e.boss);
    if (existing == classes.end() && !newClasses.count(e.boss)) {
      error = at(e) + "boss class " + Hex(e.boss) + " is not defined";
      return false;
    }
    bool taken = newBindings.count({e.boss, e.second}) > 0;
    // Only the class's own bindings count; carrying an interface again that an ancestor has is
    // allowed.
    if (existing != classes.end())
      for (const Binding& b : existing->second.bindings) taken = taken || b.iid == e.second;
    if (taken) {
      error = at(e) + "boss class " + Hex(e.boss) + " already carries interface " + Hex(e.second);
      return false;
    }
    newBindings[{e.boss, e.second}] = e.line;
  }
  try {
    // Classes come first because AddToBossClass refuses a plug-in's binding on a class that does
    // not exist.
    for (const BossTableEntry& e : table)
      if (e.kind == BossTableEntry::kClass)
        DefineBossClass(e.boss, e.second, e.name.c_str(), plugin);
    for (const BossTableEntry& e : table)
      if (e.kind == BossTableEntry::kImpl) AddToBossClass(e.boss, e.second, e.impl, plugin);
  } catch (...) {
    error = "boss table: out of memory";
    return false;
  }
  return true;
}

bool LoadBossTable(PluginID plugin, const std::string& text, std::string& error) {
  std::vector<BossTableEntry> table;
  return ParseBossTable(text, table, error) && ApplyBossTable(plugin, table, error);
}

// Must run while the plug-in's library is still loaded, because destroying the instances calls
// into it. They go before the records that describe them.
void ForgetPlugin(PluginID plugin) {
  if (plugin == kInvalidPlugin || plugin == kHostPluginID) return;
  Registry& r = R();
  std::vector<Boss*> live;
  for (const auto& entry : r.live) live.push_back(entry.second);
  for (Boss* boss : live) boss->DestroyPluginObjects(plugin);
  for (auto it = r.classes.begin(); it != r.classes.end();) {
    auto& b = it->second.bindings;
    // Also takes back what the plug-in bound on classes of other owners. A class it owns goes
    // whole, with the bindings others put on it.
    b.erase(std::remove_if(b.begin(), b.end(), [&](const Binding& x) { return x.owner == plugin; }),
            b.end());
    if (it->second.owner == plugin)
      it = r.classes.erase(it);
    else
      ++it;
  }
  for (auto it = r.impls.begin(); it != r.impls.end();) {
    if (it->second.plugin == plugin)
      it = r.impls.erase(it);
    else
      ++it;
  }
}

// --- bosses -----------------------------------------------------------------

IPMUnknown* NewBoss(ClassID cls, PMIID iid) {
  if (!R().classes.count(cls)) return nullptr;
  Boss* boss = nullptr;
  try {
    boss = new Boss(cls, nullptr, kInvalidUID, 1);
  } catch (...) {
    return nullptr;
  }
  // The boss starts with one owner reference, which keeps it alive through the query. On success
  // the count goes 1, 2, 1; when the interface cannot be had, ReleaseOwner takes it from 1 to 0
  // and the boss is destroyed.
  IPMUnknown* face = boss->QueryInterface(iid);
  boss->ReleaseOwner();  // the query's reference is now the only one
  return face;
}

// Returns the boss itself with one owner reference. A plain Release cannot destroy it; the owner
// must call ReleaseOwned.
IPMUnknown* NewOwnedBoss(ClassID cls, IDataBase* db, UID uid) {
  if (!R().classes.count(cls)) return nullptr;
  try {
    return new Boss(cls, db, uid, 1);
  } catch (...) {
    return nullptr;
  }
}

void ReleaseOwned(IPMUnknown* object) {
  if (const Boss* boss = AsBoss(object)) const_cast<Boss*>(boss)->ReleaseOwner();
}

ClassID BossClass(const IPMUnknown* object) {
  const Boss* boss = AsBoss(object);
  return boss ? boss->Class() : kInvalidClass;
}

UID BossUID(const IPMUnknown* object) {
  const Boss* boss = AsBoss(object);
  return boss ? boss->Uid() : kInvalidUID;
}

IPMUnknown* PeekInterface(const IPMUnknown* object, PMIID iid) {
  const Boss* boss = AsBoss(object);
  return boss ? boss->Peek(iid) : nullptr;
}

// Compares the address without reading through it, so a pointer to a boss already deleted may be
// passed. If a new boss has taken that address, the answer is true.
bool IsLiveBoss(const void* boss) {
  return boss && R().members.count(static_cast<const IPMUnknown*>(boss)) > 0;
}

std::vector<ImplementationID> ImplementationsOf(PluginID plugin) {
  std::vector<ImplementationID> ids;
  for (const auto& rec : R().impls)
    if (rec.second.plugin == plugin) ids.push_back(rec.first);
  return ids;
}

// --- audit ------------------------------------------------------------------

std::vector<HeldReference> HeldReferences() {
  std::vector<HeldReference> held;
  // If memory runs out, the caller gets the entries collected so far.
  try {
    for (const auto& entry : R().live) {
      const Boss* boss = entry.second;
      if (boss->Held() <= 0) continue;
      HeldReference h;
      h.boss = boss->Class();
      h.className = ClassName(boss->Class());
      h.uid = boss->Uid();
      h.document = boss->DataBase() ? DataBaseName(boss->DataBase()) : "";
      h.count = boss->Held();
      held.push_back(h);
    }
  } catch (...) {
  }
  return held;
}

std::vector<std::string> ReferenceFaults() { return R().faults; }
void ClearReferenceFaults() { R().faults.clear(); }

// One line for each fault, then one for each boss still held, such as: Box (its class ID) uid 12
// in "a": 2 references held. Empty text means there is nothing to report.
std::string DescribeHeldReferences() {
  std::string text;
  for (const std::string& fault : R().faults) text += fault + "\n";
  for (const HeldReference& h : HeldReferences()) {
    text += (h.className.empty() ? "boss" : h.className) + " (" + Hex(h.boss) + ")";
    if (h.uid != kInvalidUID) text += " uid " + std::to_string(h.uid);
    if (!h.document.empty()) text += " in \"" + h.document + "\"";
    text +=
        ": " + std::to_string(h.count) + (h.count == 1 ? " reference" : " references") + " held\n";
  }
  return text;
}

int32 LiveBossCount() { return static_cast<int32>(R().live.size()); }

}  // namespace host

IPMUnknown* CreateObject(ClassID boss, PMIID iid) { return host::NewBoss(boss, iid); }

IPMUnknown* InstantiateInterface(const UIDRef& ref, PMIID iid) {
  return InstantiateInterface(ref.GetDataBase(), ref.GetUID(), iid);
}

IPMUnknown* InstantiateInterface(const IDataBase* db, UID uid, PMIID iid) {
  if (!db || uid == kInvalidUID) return nullptr;
  return db->Instantiate(uid, iid);
}

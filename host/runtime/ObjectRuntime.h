#pragma once
// The object model's private face: boss classes and what they carry, the
// plug-ins' registrations, the session, and the reference audit. For
// host.dll itself, the headless host and tests; plug-ins never include it.
#include <string>
#include <vector>

#include "host/ObjectModel.h"

namespace host {

// --- Boss classes -----------------------------------------------------------

// Defines a boss class. A class with a parent answers the parent's
// interfaces too, unless it carries its own implementation for the same ID.
HOST_API ErrorCode DefineBossClass(ClassID boss, ClassID parent, const char* name, PluginID owner);
// Puts an implementation on a boss class under an interface ID. Fails when
// the class is unknown or already carries that interface itself.
HOST_API ErrorCode AddToBossClass(ClassID boss, PMIID interfaceID, ImplementationID impl,
                                  PluginID owner);
// Offers an implementation (the host's own under kHostPluginID).
HOST_API ErrorCode RegisterImplementation(PluginID plugin, const ImplementationEntry& entry);
HOST_API const char* ClassName(ClassID boss);  // "" when unknown
HOST_API bool IsImplementationRegistered(ImplementationID id);
HOST_API bool IsClassDefined(ClassID boss);

// Registers a host implementation and class bindings from host.dll's own
// start-up code: HostClass k(kFooBoss, 0, "kFooBoss"); k.Add(IID, impl).
class HOST_API HostClass {
 public:
  HostClass(ClassID boss, ClassID parent, const char* name);
  HostClass& Add(PMIID interfaceID, ImplementationID impl);
  template <class Impl>
  HostClass& Add(PMIID interfaceID, ImplementationID impl) {
    RegisterImplementation(kHostPluginID, ImplementationFactory<Impl>::Entry(impl));
    return Add(interfaceID, impl);
  }

 private:
  ClassID fBoss;
};

// --- The plug-in's boss table ---------------------------------------------
//
// A text resource, one declaration a line, numbers in hex (0x...) or decimal,
// '#' starts a comment:
//   class  BOSS  PARENT  NAME   the plug-in defines boss class BOSS (PARENT 0: none)
//   impl   BOSS  IID     IMPL   boss class BOSS carries implementation IMPL under
//                               interface IID; BOSS is the plug-in's own or the host's
struct BossTableEntry {
  enum Kind { kClass, kImpl } kind;
  ClassID boss;
  uint32 second;  // PARENT for kClass, IID for kImpl
  uint32 impl;    // IMPL for kImpl
  std::string name;
  int line;
};
// Parses the table; on a bad line answers false with a message naming it.
HOST_API bool ParseBossTable(const std::string& text, std::vector<BossTableEntry>& out,
                             std::string& error);
// Applies a parsed table for the plug-in: classes first, then the bindings.
HOST_API bool ApplyBossTable(PluginID plugin, const std::vector<BossTableEntry>& table,
                             std::string& error);
HOST_API bool LoadBossTable(PluginID plugin, const std::string& text, std::string& error);

// Before a plug-in's library goes away: destroys its implementation objects
// on every live boss and forgets its classes, bindings and implementations.
HOST_API void ForgetPlugin(PluginID plugin);

// --- Bosses -----------------------------------------------------------------

// A new boss answered as the interface with a reference held (null when the
// class or the interface is missing). No session needed.
HOST_API IPMUnknown* NewBoss(ClassID boss, PMIID interfaceID);
// A new boss held by its owner (a document, the session, the selection):
// the owner's reference is not a leak. The owner lets go with ReleaseOwned.
HOST_API IPMUnknown* NewOwnedBoss(ClassID boss, IDataBase* db, UID uid);
HOST_API void ReleaseOwned(IPMUnknown* boss);
// What a boss is: for host implementations that need their object's place.
HOST_API ClassID BossClass(const IPMUnknown* boss);
HOST_API UID BossUID(const IPMUnknown* boss);
// The implementation object under an interface, without a reference (null
// when absent). For host code that reaches its own implementation's data.
HOST_API IPMUnknown* PeekInterface(const IPMUnknown* boss, PMIID interfaceID);
// Whether a pointer is a boss that is still alive; never dereferences it, so
// a subject can check an observer it keeps no reference on.
HOST_API bool IsLiveBoss(const void* boss);
// The implementations a plug-in registered, in ID order.
HOST_API std::vector<ImplementationID> ImplementationsOf(PluginID plugin);

// --- The reference audit --------------------------------------------------

struct HeldReference {
  ClassID boss;
  std::string className;
  UID uid;               // kInvalidUID for objects outside a document
  std::string document;  // the document's name, or ""
  int32 count;           // references held beyond the owner's
};
// Everything still held beyond its owner's reference, oldest first.
HOST_API std::vector<HeldReference> HeldReferences();
// Releases of objects that were not referenced, oldest first. The object is
// kept for its owner; the fault stays listed until cleared.
HOST_API std::vector<std::string> ReferenceFaults();
HOST_API void ClearReferenceFaults();
// The faults and what is held, one readable line each; "" when all is well.
HOST_API std::string DescribeHeldReferences();
HOST_API int32 LiveBossCount();

// --- The session ----------------------------------------------------------

// Starts the session that GetExecutionContextSession answers. Fails when one
// is running.
HOST_API ErrorCode StartSession();
// Closes every document, clears the selection and releases the session's
// own objects. What stays held afterwards is a leak.
HOST_API void EndSession();

}  // namespace host

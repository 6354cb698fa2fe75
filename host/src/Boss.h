#pragma once
// The boss object behind every IPMUnknown the host hands out. Private to
// host.dll: the rest of the host reaches it through runtime/ObjectRuntime.h.
#include <string>
#include <vector>

#include "host/ObjectModel.h"

namespace host {
namespace detail {

class Boss final : public IPMUnknown {
 public:
  Boss(ClassID cls, IDataBase* db, UID uid, int32 ownerRefs);

  IPMUnknown* QueryInterface(PMIID interfaceID) const override;
  void AddRef() const override;
  void Release() const override;

  // The owner lets go of its reference.
  void ReleaseOwner();
  // Destroys the implementation objects that a plug-in supplied.
  void DestroyPluginObjects(PluginID plugin);
  IPMUnknown* Peek(PMIID interfaceID) const;

  ClassID Class() const { return fClass; }
  IDataBase* DataBase() const { return fDataBase; }
  UID Uid() const { return fUid; }
  int32 Held() const { return fRefs - fOwnerRefs; }
  unsigned long long Serial() const { return fSerial; }
  // A document going away leaves what is still held without its database.
  void Orphan() { fDataBase = nullptr; }

 private:
  ~Boss() = default;
  struct Instance {
    PMIID iid;
    PluginID plugin;
    ImplementationDestroyFn destroy;
    void* memory;
    IPMUnknown* object;
  };
  IPMUnknown* Construct(PMIID interfaceID) const;
  void DestroyInstance(Instance& instance) const;
  void Destroy() const;

  ClassID fClass;
  IDataBase* fDataBase;
  UID fUid;
  mutable int32 fRefs;
  int32 fOwnerRefs;
  mutable bool fDying = false;
  unsigned long long fSerial;
  mutable std::vector<Instance> fInstances;
  mutable std::vector<PMIID> fConstructing;
};

const Boss* AsBoss(const IPMUnknown* object);
// The database's name for the audit.
std::string DataBaseName(const IDataBase* db);
// Whether a database is one of the session's open documents.
bool IsOpenDataBase(const IDataBase* db);
// Whether a database is a document that still exists (open or not).
bool IsLiveDataBase(const IDataBase* db);
// The session's end closes what the documents module keeps.
void CloseAllDocuments();

}  // namespace detail
}  // namespace host

namespace host {
namespace detail {

// Base of the host's own implementations: built only by Boss::Construct,
// so the boss pointer is always one of ours.
template <class Interface>
class HostImpl : public CPMUnknown<Interface> {
 public:
  explicit HostImpl(IPMUnknown* boss) : CPMUnknown<Interface>(boss) {}

 protected:
  const Boss* OwnBoss() const { return static_cast<const Boss*>(this->fBoss); }
  IDataBase* OwnDataBase() const { return OwnBoss()->DataBase(); }
  UID OwnUID() const { return OwnBoss()->Uid(); }
};

}  // namespace detail
}  // namespace host

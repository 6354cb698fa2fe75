#pragma once
// The host's object model: bosses that carry several implementations, each
// reached by a 32-bit interface ID and reference counted through its boss.
//
// A plug-in offers implementations (create / destroy / size, by implementation
// ID); the host decides which boss class carries which implementation under
// which interface ID (from the plug-in's boss table), supplies the memory and
// constructs each implementation the first time its interface is asked for.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "host/Types.h"
#include "host/api.h"

constexpr ErrorCode kOutOfMemoryError = 2;
constexpr ErrorCode kNotFoundError = 3;

// Separate identifier spaces: the same number may name an interface, a boss
// class and an implementation at once.
typedef uint32_t PMIID;
typedef uint32_t ClassID;
typedef uint32_t ImplementationID;
typedef uint32_t PluginID;

enum : uint32_t {
  kInvalidInterfaceID = 0,
  kInvalidClass = 0,
  kInvalidImpl = 0,
  kInvalidPlugin = 0
};

// Plug-in ID under which the host registers its own implementations.
enum : uint32_t { kHostPluginID = 1 };

// Interface IDs of the object model itself. The IDs the host layer invents
// for its own interfaces sit in 0x0B00..0x0BFF; IDs the plug-in relies on
// keep the values it passes.
enum : uint32_t {
  IID_IUNKNOWN = 0x0001,
  IID_ISESSION = 0x0B01,
  IID_IACTIVECONTEXT = 0x0B02,
  IID_IOBJECTMODEL = 0x0104,
};

// Every interface derives from IPMUnknown; its three operations come first.
// No virtual destructor here: an implementation's destructor belongs to the
// implementation class and is run in place by its destroy function.
class IPMUnknown {
 public:
  // Answers the interface of the same boss with a reference held, or null.
  virtual IPMUnknown* QueryInterface(PMIID interfaceID) const = 0;
  virtual void AddRef() const = 0;
  virtual void Release() const = 0;

 protected:
  ~IPMUnknown() {}
};

// Base for implementations that hand queries and reference counting to the
// boss that owns them. Its virtual destructor comes after the interface's
// own operations.
template <class Interface>
class CPMUnknown : public Interface {
 public:
  explicit CPMUnknown(IPMUnknown* boss) : fBoss(boss) {}
  virtual ~CPMUnknown() {}

  IPMUnknown* QueryInterface(PMIID interfaceID) const override {
    return fBoss->QueryInterface(interfaceID);
  }
  void AddRef() const override { fBoss->AddRef(); }
  void Release() const override { fBoss->Release(); }

 protected:
  IPMUnknown* fBoss;
};

// The three functions by which a plug-in offers one implementation. Create
// constructs the object in the memory the host provides, on the boss the host
// passes, and answers null when the memory is absent; destroy runs the
// destructor in place (the host frees the memory); size gives the bytes.
typedef IPMUnknown* (*ImplementationCreateFn)(void* memory, IPMUnknown* boss);
typedef void (*ImplementationDestroyFn)(IPMUnknown* object);
typedef size_t (*ImplementationSizeFn)();

// One entry of a plug-in's implementation list.
struct ImplementationEntry {
  ImplementationID id;
  ImplementationCreateFn create;
  ImplementationDestroyFn destroy;
  ImplementationSizeFn size;
  int32 reserved1;
  int32 reserved2;
  int32 reserved3;
};

// The three functions for a class constructed from its boss pointer.
template <class Impl>
struct ImplementationFactory {
  // A constructor that throws makes nothing: no exception reaches the host.
  static IPMUnknown* Create(void* memory, IPMUnknown* boss) {
    if (!memory) return nullptr;
    try {
      return static_cast<IPMUnknown*>(new (memory) Impl(boss));
    } catch (...) {
      return nullptr;
    }
  }
  static void Destroy(IPMUnknown* object) {
    if (object) static_cast<Impl*>(object)->~Impl();
  }
  static size_t Size() { return sizeof(Impl); }
  static ImplementationEntry Entry(ImplementationID id) {
    return ImplementationEntry{id, &Create, &Destroy, &Size, 0, 0, 0};
  }
};

// The object model, reached from the session (interface IID_IOBJECTMODEL).
class IObjectModel : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IOBJECTMODEL };

  // Offers one implementation of a plug-in. Fails when the ID is taken, a
  // function is missing or the plug-in ID is invalid.
  virtual ErrorCode RegisterImplementation(PluginID plugin, ImplementationID id,
                                           ImplementationCreateFn create,
                                           ImplementationDestroyFn destroy,
                                           ImplementationSizeFn size, int32 reserved1,
                                           int32 reserved2, int32 reserved3) = 0;
  // Creates a new boss of the class and answers its interface with a
  // reference held (the boss goes away with the last release), or null.
  virtual IPMUnknown* CreateInstance(ClassID boss, PMIID interfaceID) = 0;
  virtual bool16 IsImplementationRegistered(ImplementationID id) const = 0;
  virtual bool16 IsClassDefined(ClassID boss) const = 0;
};

// The current session's object model without a reference, or null.
HOST_API IObjectModel* GetObjectModel();
// A new boss of the class, answered as the given interface with a reference
// held; null when the class, the interface or the memory is missing.
HOST_API IPMUnknown* CreateObject(ClassID boss, PMIID interfaceID);

class UIDRef;
class IDataBase;
typedef uint32_t UID;
// The interface of the object a UIDRef names, with a reference held, or null.
HOST_API IPMUnknown* InstantiateInterface(const UIDRef& ref, PMIID interfaceID);
HOST_API IPMUnknown* InstantiateInterface(const IDataBase* db, UID uid, PMIID interfaceID);

struct UseDefaultIID {};

// Holds one reference to an interface and releases it on every path.
template <class T>
class InterfacePtr {
 public:
  InterfacePtr() : fFace(nullptr) {}
  // Adopts a reference the caller already holds (from a query or a factory).
  explicit InterfacePtr(T* acquired) : fFace(acquired) {}
  // Queries another interface of the same boss.
  InterfacePtr(const IPMUnknown* from, PMIID interfaceID)
      : fFace(from ? static_cast<T*>(from->QueryInterface(interfaceID)) : nullptr) {}
  InterfacePtr(const IPMUnknown* from, UseDefaultIID) : InterfacePtr(from, PMIID(T::kDefaultIID)) {}
  // Instantiates the interface of a document object.
  InterfacePtr(const UIDRef& ref, PMIID interfaceID)
      : fFace(static_cast<T*>(InstantiateInterface(ref, interfaceID))) {}
  InterfacePtr(const UIDRef& ref, UseDefaultIID) : InterfacePtr(ref, PMIID(T::kDefaultIID)) {}
  InterfacePtr(const IDataBase* db, UID uid, PMIID interfaceID)
      : fFace(static_cast<T*>(InstantiateInterface(db, uid, interfaceID))) {}

  InterfacePtr(const InterfacePtr& other) : fFace(other.fFace) {
    if (fFace) fFace->AddRef();
  }
  InterfacePtr(InterfacePtr&& other) noexcept : fFace(other.fFace) { other.fFace = nullptr; }
  InterfacePtr& operator=(InterfacePtr other) noexcept {
    std::swap(fFace, other.fFace);
    return *this;
  }
  ~InterfacePtr() { reset(); }

  T* get() const { return fFace; }
  T* operator->() const { return fFace; }
  operator T*() const { return fFace; }

  // Releases the held reference (if any) and adopts another.
  void reset(T* acquired = nullptr) {
    T* old = fFace;
    fFace = acquired;
    if (old) old->Release();
  }
  // Gives the reference up to the caller.
  T* forget() {
    T* face = fFace;
    fFace = nullptr;
    return face;
  }

 private:
  T* fFace;
};

class IActiveContext;

// The session, the host's root object. Not reference counted by callers.
class ISession : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISESSION };
  // The active context: the front document and its selection (no reference).
  virtual IActiveContext* GetActiveContext() const = 0;
};

// The session the host runs the current call in (no reference), or null.
HOST_API ISession* GetExecutionContextSession();

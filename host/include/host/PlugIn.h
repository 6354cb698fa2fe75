#pragma once
// The plug-in object and the library's entry point.
//
// A plug-in library exports one function, GetPlugIn (extern "C",
// undecorated), answering its one PlugIn object of static storage. At
// start-up the host:
//   1. loads the library and calls GetPlugIn;
//   2. reads the plug-in's ID (GetPluginID): an ID the plug-in set itself
//      and no other plug-in uses is kept, otherwise the host picks one; either
//      way it sets it (SetPluginID);
//   3. asks for the resource file (GetResourceFile) and reads the plug-in's
//      resources from it: string tables, boss table, panel, menu;
//   4. asks the plug-in to register its implementations
//      (RegisterImplementations);
//   5. runs the start-up services (IStartupShutdownService on the plug-in's
//      boss classes) and creates its panels with their observers.
// At quit it hides the panels, runs the shut-down services, destroys what it
// made, forgets the plug-in's registrations and unloads the library.
//
// The object's functions are called across the library boundary: none may
// throw.
#include "host/ObjectModel.h"
#include "host/Types.h"

enum : uint32_t { IID_ISTARTUPSHUTDOWN = 0x0C05 };

// A service the host starts once the plug-in is registered and stops at
// quit. The host makes one boss of every boss class of the plug-in that
// carries this interface.
class IStartupShutdownService : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ISTARTUPSHUTDOWN };
  virtual void Startup() = 0;
  virtual void Shutdown() = 0;

 protected:
  ~IStartupShutdownService() {}
};

class PlugIn {
 public:
  // Room for the resource file's path, terminator included.
  enum { kResourceFileCapacity = 260 };

  PlugIn() : fPluginID(kInvalidPlugin), fEntries(nullptr), fEntryCount(0) { fResourceFile[0] = 0; }
  virtual ~PlugIn() {}

  virtual void SetPluginID(PluginID id) { fPluginID = id; }
  virtual PluginID GetPluginID() const { return fPluginID; }

  // The file the host reads the plug-in's resources from: the library's own
  // file, as recorded when the library was loaded. "" when not recorded.
  virtual const UTF16TextChar* GetResourceFile() const { return fResourceFile; }

  // Registers the implementation list with the object model of the current
  // session, under the plug-in's ID. kFailure without a session, an object
  // model or an ID; otherwise the first registration's error, or kSuccess.
  // Every entry is offered even after one fails.
  virtual ErrorCode RegisterImplementations() {
    ISession* session = GetExecutionContextSession();
    if (!session || fPluginID == kInvalidPlugin) return kFailure;
    IObjectModel* model = static_cast<IObjectModel*>(session->QueryInterface(IID_IOBJECTMODEL));
    if (!model) return kFailure;
    ErrorCode result = kSuccess;
    for (int32 i = 0; i < fEntryCount; ++i) {
      const ImplementationEntry& e = fEntries[i];
      ErrorCode one = model->RegisterImplementation(fPluginID, e.id, e.create, e.destroy, e.size,
                                                    e.reserved1, e.reserved2, e.reserved3);
      if (one != kSuccess && result == kSuccess) result = one;
    }
    model->Release();
    return result;
  }

  // For the library: the list RegisterImplementations offers (it must live
  // as long as the library) ...
  void SetImplementationList(const ImplementationEntry* entries, int32 count) {
    fEntries = entries;
    fEntryCount = entries && count > 0 ? count : 0;
  }
  int32 GetImplementationCount() const { return fEntryCount; }
  const ImplementationEntry* GetImplementationList() const { return fEntries; }

  // ... and its own file, recorded at load. Cut at kResourceFileCapacity - 1
  // units. The buffer may be written directly too (for instance by
  // GetModuleFileNameW with kResourceFileCapacity).
  void SetResourceFile(const UTF16TextChar* path) {
    int32 n = 0;
    if (path)
      for (; n < kResourceFileCapacity - 1 && path[n]; ++n) fResourceFile[n] = path[n];
    fResourceFile[n] = 0;
  }
  UTF16TextChar* ResourceFileBuffer() { return fResourceFile; }

 protected:
  PluginID fPluginID;
  const ImplementationEntry* fEntries;
  int32 fEntryCount;
  UTF16TextChar fResourceFile[kResourceFileCapacity];
};

// The library's entry point: extern "C" PLUGIN_EXPORT PlugIn* GetPlugIn();
#define PLUGIN_EXPORT __declspec(dllexport)
typedef PlugIn* (*GetPlugInFunction)();
constexpr const char* kGetPlugInName = "GetPlugIn";

#pragma once
// The plug-in's start-up and shut-down service. The plug-in needs no work
// at either time; the service is there so that the host starts and stops
// the plug-in like any other.
#include "host/PlugIn.h"

class KelvoStartupShutdown : public CPMUnknown<IStartupShutdownService> {
 public:
  explicit KelvoStartupShutdown(IPMUnknown* boss);
  ~KelvoStartupShutdown() override;

  void Startup() override;
  void Shutdown() override;
};

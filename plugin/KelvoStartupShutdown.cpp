/*
 * Passes the boss to the base class; both service calls return at once.
 */
#include "plugin/KelvoStartupShutdown.h"

KelvoStartupShutdown::KelvoStartupShutdown(IPMUnknown* boss)
    : CPMUnknown<IStartupShutdownService>(boss) {}

KelvoStartupShutdown::~KelvoStartupShutdown() {}

void KelvoStartupShutdown::Startup() {}

void KelvoStartupShutdown::Shutdown() {}

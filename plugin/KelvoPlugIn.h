#pragma once
// The plug-in object and its list of six implementations.
#include "host/PlugIn.h"

// The one plug-in object, as GetPlugIn answers it.
PlugIn* KelvoPlugInObject();

// The six implementations the plug-in offers the host.
const ImplementationEntry* KelvoImplementations();
int32 KelvoImplementationCount();

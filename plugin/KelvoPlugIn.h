#pragma once
// The plug-in object, which offers the host the plug-in's six implementations.
#include "host/PlugIn.h"

// The one plug-in object, as GetPlugIn answers it.
PlugIn* KelvoPlugInObject();

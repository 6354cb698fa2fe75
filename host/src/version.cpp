/*
 * Exports a single C-linkage function returning a literal that callers must not free.
 */
#include "host/api.h"

extern "C" HOST_API const char* KelvoHostVersion() { return "1.0.0"; }

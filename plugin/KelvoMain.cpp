// The library's entry points: only GetPlugIn is exported.
#include <windows.h>

#include "plugin/KelvoPlugIn.h"

// The library's own file is its resource file: recorded as it is loaded.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    UTF16TextChar* buffer = KelvoPlugInObject()->ResourceFileBuffer();
    DWORD n = GetModuleFileNameW(instance, buffer, PlugIn::kResourceFileCapacity);
    if (n == 0 || n >= PlugIn::kResourceFileCapacity)
      buffer[0] = 0;  // unknown or cut: better none than a wrong file
  }
  return TRUE;
}

extern "C" PLUGIN_EXPORT PlugIn* GetPlugIn() { return KelvoPlugInObject(); }

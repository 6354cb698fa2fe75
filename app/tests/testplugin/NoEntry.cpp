// A library that is no plug-in: it has no GetPlugIn.
extern "C" __declspec(dllexport) int NotAPlugIn() { return 0; }

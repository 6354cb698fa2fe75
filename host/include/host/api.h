#pragma once
// Export/import marker for everything host.dll offers to plug-ins and hosts.
#if defined(KELVO_BUILDING_HOST)
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif

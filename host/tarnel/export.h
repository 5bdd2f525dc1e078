#pragma once

// TARNEL_API marks what the core runtime library exports. Everything else in the
// library is hidden. The library itself is built with TARNEL_BUILDING_CORE.
#if defined(_WIN32)
#if defined(TARNEL_BUILDING_CORE)
#define TARNEL_API __declspec(dllexport)
#else
#define TARNEL_API __declspec(dllimport)
#endif
#else
#define TARNEL_API __attribute__((visibility("default")))
#endif

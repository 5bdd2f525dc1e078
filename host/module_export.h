#pragma once

// VORN_MODULE_EXPORT marks the module's two entry points, the only symbols its
// dynamic symbol table defines.
#if defined(_WIN32)
#define VORN_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define VORN_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

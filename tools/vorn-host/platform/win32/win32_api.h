#pragma once

// The one way vorn-host's Win32 files include the Windows API: lean, without
// the min and max macros, and without the macros named like the core
// library's functions (CreateDirectory, MoveFile, DeleteFile), so that the
// wide (W) functions are called by their full names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateDirectory
#undef MoveFile
#undef DeleteFile

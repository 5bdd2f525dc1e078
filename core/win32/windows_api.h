#pragma once

// The one way the Win32 backend includes the Windows API. windows.h defines
// macros named like functions of the core library (CreateDirectory, MoveFile,
// DeleteFile, GetCurrentDirectory, GetEnvironmentVariable); they are removed
// here, so the backend calls the wide (W) functions by their full names and the
// library's own names stay untouched. Nothing outside core/win32 includes this.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h, which it builds on: the native calls that take a folder
// held by its handle (core/win32/folder.h)
#include <winternl.h>

#undef CreateDirectory
#undef MoveFile
#undef DeleteFile
#undef GetCurrentDirectory
#undef GetEnvironmentVariable

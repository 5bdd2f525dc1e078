#pragma once

#include <string>

#include "core/win32/windows_api.h"

// Entries of a folder held by its handle, reached through the native calls
// that take a folder (the Win32 calls take only paths, which are looked up
// anew each time). Internal to the Win32 backend; the functions may throw
// std::bad_alloc.
namespace Tarnel::Win32 {

// Opens the entry `name` (one name, no path) of the folder `folder` with
// CreateFileW's `access` and `share`, the native `disposition` (FILE_OPEN,
// FILE_CREATE) and `options` (FILE_NON_DIRECTORY_FILE, FILE_OPEN_REPARSE_POINT,
// ...); its calls wait, as those of a handle of CreateFileW do. On failure
// INVALID_HANDLE_VALUE, with the Win32 error set.
HANDLE OpenInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share,
                    DWORD disposition, DWORD options);

// Gives the open file `file` the name `name` in the folder `folder`,
// replacing what stands there. False with the Win32 error set.
bool RenameIntoFolder(HANDLE file, HANDLE folder, const std::wstring& name);

// The attributes of what `handle` holds, INVALID_FILE_ATTRIBUTES when they
// cannot be learnt.
DWORD AttributesOf(HANDLE handle);

// Replaces a target by `move`, which tries once and returns false with the
// Win32 error set. The system refuses a replace (error 5) while another
// process has the target open without sharing its deletion, as scanners and
// indexers do for a moment, and when the target is read-only. The read-only
// mark is cleared (`attributes` learns the target's, `setAttributes` sets
// them) and a briefly held target waited for; a target held longer, or a
// folder or link in the way, fails the move, with nothing moved.
template <typename Move, typename Attributes, typename SetAttributes>
bool ReplaceRetrying(Move&& move, Attributes&& attributes, SetAttributes&& setAttributes) {
  constexpr DWORD kLinkOrDirectory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD wait = 5;
  for (int attempt = 0;; ++attempt) {
    if (move()) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 8) {
      SetLastError(error);
      return false;
    }
    const DWORD found = attributes();
    if (found == INVALID_FILE_ATTRIBUTES || (found & kLinkOrDirectory) != 0) {
      SetLastError(error);  // a directory stays in the way however long one waits
      return false;
    }
    if ((found & FILE_ATTRIBUTE_READONLY) != 0) {
      setAttributes(found & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      continue;
    }
    Sleep(wait);
    wait *= 2;
  }
}

}  // namespace Tarnel::Win32

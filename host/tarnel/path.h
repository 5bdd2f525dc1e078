#pragma once

#include <cstdint>

#include "host/tarnel/export.h"
#include "host/tarnel/string.h"

namespace Tarnel::OS::Path {

// Paths are byte strings (UTF-8 on Windows) with "/" as the separator; on
// Windows "\" separates as well, and "C:\" and "\\server\share" begin absolute
// paths. A path may begin with the placeholder "${P}", the product data
// directory; every function of the core library that takes a path resolves it,
// so "${P}/backup" names the same place wherever it is used.
//
// The product data directory is, in order of preference: the directory the host
// set with SetProductDirectory; $VORN_STORE; $XDG_DATA_HOME/vorn;
// $HOME/.local/share/vorn (on Windows %LOCALAPPDATA%\vorn). These functions
// may be called from any thread once Init has run; SetProductDirectory and
// Init belong to the host's set-up.

// Sets the product data directory for the next Init; until then "${P}"
// resolves to the new choice without creating it. Call before Init; a null or
// empty text returns to the environment's choice. Returns false when out of
// memory, leaving the earlier choice in force.
[[nodiscard]] TARNEL_API bool SetProductDirectory(const char* directory);

// Fixes the product data directory and creates it (with its parents, mode 0700)
// if it is missing. `reload` must be false: a repeated Init re-reads the choice
// in any case. Returns false when no directory could be chosen or created; the
// placeholder then still resolves to the chosen text.
[[nodiscard]] TARNEL_API bool Init(bool reload);

// The product data directory as "${P}" resolves to it. Never null.
TARNEL_API const char* GetProductDirectory();

// Appends one component to `path`, with a separator between them, after
// resolving a leading "${P}". `nested` must be false: `component` must then be
// one path component, so Join fails (and leaves `path` unchanged) when it is
// empty, ".", "..", or holds a "/" or a NUL, or when `path` is empty. On
// Windows it also fails on a "\" or ":", a reserved character (<>"|?* and
// controls), a device name ("CON", "NUL", "COM1", with any extension) and a
// trailing dot or blank, and the separator it adds is the one `path` uses.
[[nodiscard]] TARNEL_API bool Join(Utils::String& path, const char* component, bool nested);

// Drops the last component of `path` and the separator before it (after
// resolving a leading "${P}"); the root "/" stays. `keepSeparator` must be
// false. Returns false when there is no component to drop.
[[nodiscard]] TARNEL_API bool RemoveLast(Utils::String& path, bool keepSeparator);

// The last component of the NUL-terminated `path`: a pointer into `path` just
// after its last "/", or null when that component is empty (an empty path, or
// one ending in "/").
TARNEL_API const char* GetFileName(const char* path);

// The extension of the last component of `path`: a pointer into `path` just
// after the component's last ".", without the dot. A name without a dot, a name
// whose only dot is its first byte (".profile") and a name ending in a dot have
// no extension; `fallback` is returned for them. `withDot` must be false.
TARNEL_API const char* GetExtension(const char* path, const char* fallback, bool withDot);

// Rewrites `path` lexically, without looking at the file system: repeated
// separators collapse, "." components go, ".." removes the component before it
// and never climbs above the root (or above the start of a relative path), and
// a trailing separator goes; the root stays "/". Fails on an empty text and
// when out of memory, leaving `path` unchanged.
[[nodiscard]] TARNEL_API bool Normalize(Utils::String& path);

// Writes a leading home folder as "/home/~", the one form of every user's home:
// the current user's $HOME wherever it lies (root's /root included),
// "/home/<name>" for any name, and the placeholder "${HOME}", each when it is
// followed by "/" or ends the text. So "/home" is a prefix of every anonymised
// home, and "${HOME}/x" and "/home/<anyone>/x" meet in "/home/~/x". On
// Windows the form is "C:\Users\~", and the homes are %USERPROFILE% and
// "<drive>:\Users\<name>", in any case of letters. Any other text is left as
// it is. Fails only when out of memory.
[[nodiscard]] TARNEL_API bool Anonymize(Utils::String& path);

// Expands every "${NAME}" from the environment and "${P}" to the product data
// directory; on Windows "%NAME%" as well. A name that is not set, and a "${"
// without a closing "}", stay as written. Fails only when out of memory.
[[nodiscard]] TARNEL_API bool ApplyEnvironmentVariables(Utils::String& path);

// Normalize, Anonymize and ApplyEnvironmentVariables, in that order, on the
// `length` bytes at `path`, with the result written to `form` rather than to a
// String; `form` has room for `capacity` bytes and a NUL after them. Returns 0
// on success and sets `formLength`: when it is at most `capacity` the form and
// a NUL are in `form`, otherwise nothing was written, and a call with room
// for `formLength` bytes gives the form. Returns 1, 2 or 3 when that rewrite
// failed (1 also for an empty text), leaving `form` and `formLength` as they
// were. Takes no memory when the path fits, its home folder (if any) is
// written as "/home/~", and nothing is left to expand: the common case of a
// decision, made once per reported file. Any thread may call it.
TARNEL_API uint32_t Canonicalize(const char* path, uint32_t length, char* form, uint32_t capacity,
                                 uint32_t& formLength);

}  // namespace Tarnel::OS::Path

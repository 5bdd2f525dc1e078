#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::Log {

// One log entry. It carries only numbers, so the host decides how to present
// it; a few entries carry two sizes or one text as well.
struct Entry {
  uint32_t level;
  uint32_t component;
  uint32_t fileId;
  uint32_t functionId;
  uint32_t messageId;
  uint32_t line;
  uint32_t extraId;
  uint32_t sizeCount;  // 0, or 2 when `sizes` holds two values
  uint64_t sizes[2];
  const char* text;  // null, or a NUL-terminated text valid during the call
  uint64_t textLength;
};

// The host reads entries by these offsets, whichever compiler built it.
static_assert(offsetof(Entry, level) == 0 && offsetof(Entry, extraId) == 24 &&
                  offsetof(Entry, sizeCount) == 28 && offsetof(Entry, sizes) == 32 &&
                  offsetof(Entry, text) == 48 && offsetof(Entry, textLength) == 56 &&
                  sizeof(Entry) == 64,
              "the log entry's layout is fixed");

// Receives every entry while set. Called on the thread that writes the entry,
// from any thread; it must not call back into the writer.
using Callback = void (*)(const Entry& entry);

// The host sets this before the module starts and clears it after the module
// is gone. Entries are written only while it is set.
TARNEL_API extern Callback fnLogCallback;

// Hand an entry to fnLogCallback, if set. Never fails, never throws.
TARNEL_API void WriteRelease(uint32_t level, uint32_t component, uint32_t fileId,
                             uint32_t functionId, uint32_t messageId, uint32_t line,
                             uint32_t extraId);
TARNEL_API void WriteReleaseSizes(uint32_t level, uint32_t component, uint32_t fileId,
                                  uint32_t functionId, uint32_t messageId, uint32_t line,
                                  uint32_t extraId, uint64_t first, uint64_t second);
TARNEL_API void WriteReleaseText(uint32_t level, uint32_t component, uint32_t fileId,
                                 uint32_t functionId, uint32_t messageId, uint32_t line,
                                 uint32_t extraId, const char* text, uint64_t textLength);

}  // namespace Tarnel::Log

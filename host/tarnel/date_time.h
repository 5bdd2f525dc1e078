#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::OS {

// A point in time, in nanoseconds since 1970-01-01 00:00:00 UTC.
struct DateTime {
  uint64_t nanoseconds;

  // Whole seconds since the epoch, rounded down.
  uint64_t ToSecondsSinceEpoch() const { return nanoseconds / 1000000000u; }
};

// The times of a file as the file system reports them. `lastWrite` comes first:
// a reader that looks only at the first time sees when the content last
// changed.
struct FileTimes {
  DateTime lastWrite;
  DateTime lastAccess;
  DateTime statusChange;
};

static_assert(sizeof(DateTime) == 8, "a DateTime is its 64-bit count");
static_assert(offsetof(FileTimes, lastWrite) == 0 && offsetof(FileTimes, statusChange) == 16 &&
                  sizeof(FileTimes) == 24,
              "the enumeration callback's times are three counts, last write first");

}  // namespace Tarnel::OS

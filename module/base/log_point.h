#pragma once

#include <cstdint>

#include "module/base/log_points.h"

namespace Vorn {

// Write the entry of `point` (its numbers are its row in kLogPoints) while
// the host's log callback is set. They never fail and never change what the
// caller does next.
void Log(LogPoint point);
void LogSizes(LogPoint point, uint64_t first, uint64_t second);
void LogText(LogPoint point, const char* text, uint64_t textLength);

// True while entries are written, so a caller can skip preparing extra values.
bool LogEnabled();

// While an object of this class lives, the entries of the thread that made it
// are held back instead of written, and counted: a worker that checks ahead of
// the order in which its results count writes nothing, and whoever takes the
// result redoes the work in order when anything was to be written. Objects
// nest; the innermost counts.
class LogHeldBack {
 public:
  LogHeldBack();
  ~LogHeldBack();
  LogHeldBack(const LogHeldBack&) = delete;
  LogHeldBack& operator=(const LogHeldBack&) = delete;

  // Entries held back since construction.
  uint32_t Count() const { return count; }

 private:
  uint32_t count = 0;
  uint32_t* outer;  // the count this one replaced on its thread
};

}  // namespace Vorn

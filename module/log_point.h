#pragma once

#include <cstdint>

namespace Vorn {

// The module's component number in every log entry.
inline constexpr uint32_t kLogComponent = 35;

enum LogLevel : uint32_t {
  kLogDebug = 1,      // the debug copy of the list report
  kLogTolerated = 3,  // a condition the module works around
  kLogFailure = 5,    // a failure or a refusal
};

// One place in the code that writes a log entry: its fixed numbers. Each
// source file keeps its points as constants, so a failure path reads as one
// call.
struct LogPoint {
  uint32_t level;
  uint32_t fileId;
  uint32_t functionId;
  uint32_t messageId;
  uint32_t line;
  uint32_t extraId;
};

// Write the entry of `point` while the host's log callback is set. They never
// fail and never change what the caller does next.
void Log(const LogPoint& point);
void LogSizes(const LogPoint& point, uint64_t first, uint64_t second);
void LogText(const LogPoint& point, const char* text, uint64_t textLength);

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

#include "module/log_point.h"

#include "host/tarnel/log.h"

namespace Vorn {

namespace {

// The count of the calling thread's innermost LogHeldBack; null while its
// entries are written.
thread_local uint32_t* heldBack = nullptr;

// True when the entry is held back (and counted) instead of written.
bool HoldBack() {
  if (heldBack == nullptr) {
    return false;
  }
  ++*heldBack;
  return true;
}

}  // namespace

LogHeldBack::LogHeldBack() : outer(heldBack) { heldBack = &count; }

LogHeldBack::~LogHeldBack() { heldBack = outer; }

bool LogEnabled() { return Tarnel::Log::fnLogCallback != nullptr; }

void Log(const LogPoint& point) {
  if (!HoldBack() && LogEnabled()) {
    Tarnel::Log::WriteRelease(point.level, kLogComponent, point.fileId, point.functionId,
                              point.messageId, point.line, point.extraId);
  }
}

void LogSizes(const LogPoint& point, uint64_t first, uint64_t second) {
  if (!HoldBack() && LogEnabled()) {
    Tarnel::Log::WriteReleaseSizes(point.level, kLogComponent, point.fileId, point.functionId,
                                   point.messageId, point.line, point.extraId, first, second);
  }
}

void LogText(const LogPoint& point, const char* text, uint64_t textLength) {
  if (!HoldBack() && LogEnabled()) {
    Tarnel::Log::WriteReleaseText(point.level, kLogComponent, point.fileId, point.functionId,
                                  point.messageId, point.line, point.extraId, text, textLength);
  }
}

}  // namespace Vorn

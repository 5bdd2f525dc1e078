#include "module/base/log_point.h"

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

void Log(LogPoint point) {
  if (!HoldBack() && LogEnabled()) {
    const LogPointInfo& info = Info(point);
    Tarnel::Log::WriteRelease(info.level, kLogComponent, info.FileId(), info.FunctionId(),
                              info.messageId, info.line, info.extraId);
  }
}

void LogSizes(LogPoint point, uint64_t first, uint64_t second) {
  if (!HoldBack() && LogEnabled()) {
    const LogPointInfo& info = Info(point);
    Tarnel::Log::WriteReleaseSizes(info.level, kLogComponent, info.FileId(), info.FunctionId(),
                                   info.messageId, info.line, info.extraId, first, second);
  }
}

void LogText(LogPoint point, const char* text, uint64_t textLength) {
  if (!HoldBack() && LogEnabled()) {
    const LogPointInfo& info = Info(point);
    Tarnel::Log::WriteReleaseText(info.level, kLogComponent, info.FileId(), info.FunctionId(),
                                  info.messageId, info.line, info.extraId, text, textLength);
  }
}

}  // namespace Vorn

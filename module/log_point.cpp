#include "module/log_point.h"

#include "host/tarnel/log.h"

namespace Vorn {

bool LogEnabled() { return Tarnel::Log::fnLogCallback != nullptr; }

void Log(const LogPoint& point) {
  if (LogEnabled()) {
    Tarnel::Log::WriteRelease(point.level, kLogComponent, point.fileId, point.functionId,
                              point.messageId, point.line, point.extraId);
  }
}

void LogSizes(const LogPoint& point, uint64_t first, uint64_t second) {
  if (LogEnabled()) {
    Tarnel::Log::WriteReleaseSizes(point.level, kLogComponent, point.fileId, point.functionId,
                                   point.messageId, point.line, point.extraId, first, second);
  }
}

void LogText(const LogPoint& point, const char* text, uint64_t textLength) {
  if (LogEnabled()) {
    Tarnel::Log::WriteReleaseText(point.level, kLogComponent, point.fileId, point.functionId,
                                  point.messageId, point.line, point.extraId, text, textLength);
  }
}

}  // namespace Vorn

#pragma once

#include <cstdint>

#include "module/log_point.h"

// Log points shared by the manager's source files, which log as one source.
namespace Vorn::Backup::ManagerLog {

inline constexpr uint32_t kFileId = 0xC642E257;

constexpr LogPoint Failure(uint32_t functionId, uint32_t messageId, uint32_t line,
                           uint32_t extraId) {
  return LogPoint{kLogFailure, kFileId, functionId, messageId, line, extraId};
}

constexpr LogPoint Tolerated(uint32_t functionId, uint32_t messageId, uint32_t line,
                             uint32_t extraId) {
  return LogPoint{kLogTolerated, kFileId, functionId, messageId, line, extraId};
}

}  // namespace Vorn::Backup::ManagerLog

#pragma once

#include <cstdint>
#include <string>

#include "host/tarnel/log.h"
#include "module/base/log_points.h"

// Names for the numbers in the module's log entries, read off the module's
// table of log points. The module writes numbers only; the names are for the
// people who read the entries.
namespace Vorn::HostTool {

// "debug", "warning", "error", or "level N".
std::string LevelName(uint32_t level);
// The source that wrote the entry ("backup/manager"), or its hex file id.
// Found by file id and line, as two sources share one file id.
std::string SourceName(const Tarnel::Log::Entry& entry);
// The function that wrote the entry ("Manager::FeedFile"), or its hex id.
std::string FunctionName(const Tarnel::Log::Entry& entry);
// What an entry of `point` says, in words; `sizes`, when not null, holds the
// entry's two sizes, which are worked in.
std::string DescribePoint(const LogPointInfo& point, const uint64_t* sizes);
// What the entry says, in words, with its further values worked in; its hex
// message id when the entry is not known.
std::string DescribeEntry(const Tarnel::Log::Entry& entry);

}  // namespace Vorn::HostTool

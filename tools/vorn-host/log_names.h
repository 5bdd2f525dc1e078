#pragma once

#include <cstdint>
#include <string>

#include "host/tarnel/log.h"

// Names for the numbers in the module's log entries. The module writes numbers
// only; these tables live in the host so that people can read the entries.
namespace Vorn::HostTool {

// "debug", "warning", "error", or "level N".
std::string LevelName(uint32_t level);
// The source of a file id ("backup/manager"), or its hex number.
std::string SourceName(uint32_t fileId);
// The function of a function id ("Manager::FeedFile"), or its hex number.
std::string FunctionName(uint32_t functionId);
// What the entry says, in words, with its further values worked in; its hex
// message id when the entry is not known.
std::string DescribeEntry(const Tarnel::Log::Entry& entry);

}  // namespace Vorn::HostTool

#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/watch/watch.h"

namespace Vorn::HostTool {

// The one parser of a command's words (its name first, not watch): checks
// them and fills `command` in the form any vorn-host can run it in (see
// Command). What it changed that a user should know, such as a link
// resolved, goes to `notes`. False with `error` on a usage error.
bool ParseCommand(const std::vector<std::string>& words, Command& command, Output& notes,
                  std::string& error);

// The words of a watch (its name first) into `watch`: its folders, made
// absolute, and its options. False with `error` on a usage error.
bool ParseWatch(const std::vector<std::string>& words, WatchOptions& watch, std::string& error);

// The decimal number `text` into `value`, from `low` to `high`; false for
// anything else.
bool ParseNumber(const std::string& text, long low, long high, unsigned& value);

}  // namespace Vorn::HostTool

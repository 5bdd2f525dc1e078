#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/watch/attack_watch.h"

namespace Vorn::HostTool {

// How a watch is to run, as the command line asked for it.
struct WatchOptions {
  std::vector<std::string> directories;  // absolute
  unsigned threads = 0;                  // host threads delivering events; 0: the default
  std::string storeDirectory;            // absolute
  // Hold every change to a file until its content is backed up, once per file
  // per round (Linux: fanotify pre-content events); without them, say so and
  // back files up after they are written, unless `strict`.
  bool beforeWrite = false;
  bool strict = false;          // with beforeWrite: no fallback, exit status 2
  bool denyOnFailure = false;   // with beforeWrite: a change whose backup failed fails (EIO)
  bool onRead = false;          // with beforeWrite: the first read in a round backs up too
  unsigned roundSeconds = 300;  // with beforeWrite: a new round this often (0: never)
  // Judge what writers do, and stop a writer that encrypts files.
  bool detect = true;
  AttackWatchOptions attack;
  bool json = false;  // an incident's alert as a JSON line
};

}  // namespace Vorn::HostTool

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The processes of a writer that the watch judges: who they are, and stopping,
// continuing or ending one without ever signalling another process that was
// given its id since. tools/vorn-host/platform/<platform>/process_control.cpp
// supplies it; only Linux has it (/proc).
namespace Vorn::HostTool {

// One process as the system tells it at one moment.
struct ProcessInfo {
  uint32_t processId = 0;
  uint32_t parentId = 0;
  uint32_t sessionId = 0;
  uint32_t user = 0;  // its real user id
  // When it started, in clock ticks since boot: a process id is given again
  // after its process ends, this pair is not.
  uint64_t startTime = 0;
  char state = '?';                      // R, S, D, T (stopped), Z (ended, not yet reaped), ...
  std::string executable;                // the program it runs; empty when it cannot be told
  std::vector<std::string> commandLine;  // its words; empty for a kernel thread or a zombie
};

// Fills `info` for the process `processId`. False with `error` saying why
// (no such process, or the platform does not tell); `info` is then untouched.
// Any thread may call it.
bool ReadProcessInfo(uint32_t processId, ProcessInfo& info, std::string& error);

// What came of a signal to a process that was recorded before.
enum class ProcessAct {
  kDone,    // the process got the signal
  kGone,    // it has ended (a zombie counts), or its id is another process's now
  kFailed,  // it is there but may not be signalled, or the platform cannot
};

// Sends SIGSTOP, SIGCONT or SIGKILL to the process `processId` only while it
// is the one that started at `startTime` (ProcessInfo::startTime); the check
// and the signal go to the same process even when its id is given again in
// between. `error` says why for kGone and kFailed.
ProcessAct StopProcess(uint32_t processId, uint64_t startTime, std::string& error);
ProcessAct ContinueProcess(uint32_t processId, uint64_t startTime, std::string& error);
ProcessAct KillProcess(uint32_t processId, uint64_t startTime, std::string& error);

// The program this process runs, as a path; empty where the platform does not
// tell.
std::string OwnExecutable();

}  // namespace Vorn::HostTool

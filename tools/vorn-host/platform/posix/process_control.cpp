/*
 * Reads what Linux tells of a process under /proc, and signals a process after checking that it is
 * still the one recorded. A process is known by its id together with its start time, since an id
 * alone may pass to another process. A caller first gets the start time from ReadProcessInfo and
 * hands it back with each request to stop, continue or kill. Those requests share one path, which
 * opens a process descriptor where the kernel has them, compares the start time and then sends the
 * signal.
 */
#include "tools/vorn-host/platform/process_control.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/handles/posix.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

std::string ProcFile(uint32_t processId, const char* name) {
  return "/proc/" + std::to_string(processId) + "/" + name;
}

// The fields of /proc/PID/stat after the program's name, which may hold
// blanks and parentheses itself: the first is the state (field 3).
bool StatFields(uint32_t processId, std::vector<std::string>& fields, std::string& error) {
  std::string text;
  bool missing = false;
  if (!ReadTextFile(ProcFile(processId, "stat"), text, missing, error)) {
    error = missing ? "there is no process " + std::to_string(processId)
                    : "cannot read process " + std::to_string(processId) + ": " + error;
    return false;
  }
  // The last parenthesis ends the name, as the fields after it hold none: in "42 (a) b) S 1" the
  // name is "a) b" and the first field is S.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) {
    error = "process " + std::to_string(processId) + " has a status of another form";
    return false;
  }
  std::istringstream rest(text.substr(close + 1));
  fields.clear();
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  // The start time is field 22, the 20th after the name.
  if (fields.size() < 20) {
    error = "process " + std::to_string(processId) + " has a status of another form";
    return false;
  }
  return true;
}

// Field n of the stat line is at index n - 3, because the id and the name are cut off: the parent
// is field 4, the session field 6, the start time field 22.
constexpr size_t kStateField = 0;
constexpr size_t kParentField = 1;
constexpr size_t kSessionField = 3;
constexpr size_t kStartField = 19;

// The real user id from /proc/PID/status ("Uid:\treal effective saved fs").
bool RealUserOf(uint32_t processId, uint32_t& user) {
  std::string status;
  bool missing = false;
  std::string error;
  if (!ReadTextFile(ProcFile(processId, "status"), status, missing, error)) {
    return false;
  }
  // The 5 skips "\nUid:", and %lu passes over the tab. The first number is the real id, the one
  // ProcessInfo::user promises.
  const size_t at = status.find("\nUid:");
  unsigned long value = 0;
  if (at == std::string::npos || std::sscanf(status.c_str() + at + 5, "%lu", &value) != 1) {
    return false;
  }
  user = static_cast<uint32_t>(value);
  return true;
}

// Whether `processId` is, still, the process that started at `startTime`:
// kDone when it is, else kGone or kFailed with `error`.
ProcessAct StillTheSame(uint32_t processId, uint64_t startTime, std::string& error) {
  std::vector<std::string> fields;
  if (!StatFields(processId, fields, error)) {
    // StatFields fails alike for a process that has ended and for one that cannot be read; whether
    // its stat file still exists tells the two apart.
    return PathMissing(ProcFile(processId, "stat")) ? ProcessAct::kGone : ProcessAct::kFailed;
  }
  const std::string id = std::to_string(processId);
  if (std::strtoull(fields[kStartField].c_str(), nullptr, 10) != startTime) {
    error = "process " + id + " has ended; its id is another process's now";
    return ProcessAct::kGone;
  }
  // A zombie keeps its id and start time until it is reaped, so it passes the comparison above and
  // has to be caught by its state.
  if (fields[kStateField] == "Z" || fields[kStateField] == "X") {
    error = "process " + id + " has ended";
    return ProcessAct::kGone;
  }
  return ProcessAct::kDone;
}

// The order matters: the descriptor is opened first and the start time checked second. If the id
// changed hands before the open, the start times differ; if it does so later, the descriptor still
// stands for the old process and the signal fails with ESRCH.
ProcessAct SignalProcess(uint32_t processId, uint64_t startTime, int signal, std::string& error) {
  const std::string id = std::to_string(processId);
  // kill takes 0 and negative ids for groups of processes. An id above 2147483647 turns negative
  // as a pid_t: 4294967295 would be -1, which means every process that may be signalled.
  if (processId == 0 || static_cast<pid_t>(processId) <= 0) {
    error = "no process has the id " + id;
    return ProcessAct::kGone;
  }
#ifdef SYS_pidfd_open
  // A process descriptor names one process for good: once its start time is
  // checked through it, no new process can take the id before the signal.
  const Tarnel::Posix::Descriptor process(
      static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
  // Only ESRCH says that the process is gone. Other failures, such as a kernel without this call,
  // lead to plain kill below.
  if (!process.IsValid() && errno == ESRCH) {
    error = "process " + id + " has ended";
    return ProcessAct::kGone;
  }
  const bool haveDescriptor = process.IsValid();
#else
  constexpr bool haveDescriptor = false;
#endif
  const ProcessAct same = StillTheSame(processId, startTime, error);
  if (same != ProcessAct::kDone) {
    return same;
  }
  long sent = -1;
#ifdef SYS_pidfd_open
  if (haveDescriptor) {
    sent = syscall(SYS_pidfd_send_signal, process.Get(), signal, nullptr, 0);
  }
#endif
  if (!haveDescriptor) {
    // An older kernel: the id is checked and signalled in two steps.
    sent = kill(static_cast<pid_t>(processId), signal);
  }
  if (sent != 0) {
    // Kept at once, because building the message may change errno before it is compared with
    // ESRCH.
    const int cause = errno;
    error = "cannot signal process " + id + ": " + std::strerror(cause);
    // The process can still end between the check and the signal; that is kGone, not a failure.
    return cause == ESRCH ? ProcessAct::kGone : ProcessAct::kFailed;
  }
  return ProcessAct::kDone;
}

}  // namespace

// Collects everything in `read` and moves it out at the end, so a failure on the way leaves `info`
// untouched. The facts come from several files read one after another, not from a single moment.
bool ReadProcessInfo(uint32_t processId, ProcessInfo& info, std::string& error) {
  std::vector<std::string> fields;
  if (processId == 0 || !StatFields(processId, fields, error)) {
    if (processId == 0) {
      error = "there is no process 0";
    }
    return false;
  }
  ProcessInfo read;
  read.processId = processId;
  read.state = fields[kStateField].empty() ? '?' : fields[kStateField][0];
  read.parentId = static_cast<uint32_t>(std::strtoul(fields[kParentField].c_str(), nullptr, 10));
  read.sessionId = static_cast<uint32_t>(std::strtoul(fields[kSessionField].c_str(), nullptr, 10));
  read.startTime = std::strtoull(fields[kStartField].c_str(), nullptr, 10);
  if (!RealUserOf(processId, read.user)) {
    error = "cannot read the user of process " + std::to_string(processId);
    return false;
  }
  // An executable or command line that cannot be read is left empty and does not make the call
  // fail.
  read.executable = ExecutableOf(processId);
  std::string words;
  bool missing = false;
  std::string ignored;
  if (ReadTextFile(ProcFile(processId, "cmdline"), words, missing, ignored)) {
    // Each word ends with a NUL: "ls\0-l\0" gives "ls" and "-l". An empty word between two others
    // is kept, and a last word without its NUL runs to the end of the text.
    for (size_t start = 0; start < words.size();) {
      const size_t end = words.find('\0', start);
      const size_t stop = end == std::string::npos ? words.size() : end;
      read.commandLine.push_back(words.substr(start, stop - start));
      start = stop + 1;
    }
  }
  info = std::move(read);
  return true;
}

// A process can neither catch nor ignore SIGSTOP. kDone says that the signal was sent; the process
// may take a moment to show as stopped.
ProcessAct StopProcess(uint32_t processId, uint64_t startTime, std::string& error) {
  return SignalProcess(processId, startTime, SIGSTOP, error);
}

ProcessAct ContinueProcess(uint32_t processId, uint64_t startTime, std::string& error) {
  return SignalProcess(processId, startTime, SIGCONT, error);
}

// SIGKILL also ends a stopped process, without continuing it first. The process remains as a
// zombie until its parent reaps it.
ProcessAct KillProcess(uint32_t processId, uint64_t startTime, std::string& error) {
  return SignalProcess(processId, startTime, SIGKILL, error);
}

std::string OwnExecutable() { return ExecutableOf(static_cast<uint32_t>(getpid())); }

}  // namespace Vorn::HostTool

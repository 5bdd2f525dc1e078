#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::HostTool {

// The commands a store's owner runs, whether on the command line or through a
// running watch.
enum class CommandKind {
  kBackup,
  kList,
  kRestore,
  kRestoreAll,
  kCheck,
  kHistory,
  kPrune,
  kWatch,
  kIncidents,
  kRelease,
  kKill,
};

// What the host must know of a command before it runs it.
struct CommandTraits {
  CommandKind kind;
  const char* name;
  // It never changes the settings kept with the store and never creates a
  // store that is not there.
  bool readOnly;
  // It delivers events, so it needs a loaded module; `check` reads the store
  // itself, since a load would delete what it is to report.
  bool needsModule;
};

// Every command, once: the only place that says what each may do.
inline constexpr CommandTraits kCommandTable[] = {
    {CommandKind::kBackup, "backup", false, true},
    {CommandKind::kList, "list", true, true},
    {CommandKind::kRestore, "restore", true, true},
    {CommandKind::kRestoreAll, "restore-all", true, true},
    {CommandKind::kCheck, "check", true, false},
    {CommandKind::kHistory, "history", true, false},
    {CommandKind::kPrune, "prune", false, true},
    {CommandKind::kWatch, "watch", false, true},
    {CommandKind::kIncidents, "incidents", true, false},
    // They act on processes and on the catalogue's incidents, never on the
    // settings.
    {CommandKind::kRelease, "release", true, false},
    {CommandKind::kKill, "kill", true, false},
};

const CommandTraits& TraitsOf(CommandKind kind);
// The command named `name`; null when there is none.
const CommandTraits* FindCommand(const std::string& name);

// A digest text has this many hex digits; a restore accepts a unique
// beginning of at least kMinimumDigestPrefix of them.
inline constexpr size_t kDigestDigits = 64;
inline constexpr size_t kMinimumDigestPrefix = 8;

// A command, checked and in the form any vorn-host can run it in: paths are
// absolute, the acting process is filled in. A watch's own options travel
// apart (WatchOptions): a watch is never handed to another process.
struct Command {
  CommandKind kind = CommandKind::kList;
  bool json = false;               // list, check, history, incidents: the machine's form
  uint32_t processId = 0;          // backup: the process reported as the writer
  std::vector<std::string> files;  // backup: at least one
  std::string digest;              // restore: lower-case hex, a whole digest or its beginning
  std::string originalPath;        // restore by path, history: the original file
  std::string destination;         // restore, restore-all: the folder restored into
  bool tree = false;               // restore-all: at each backup's original folder path
  // restore by path, restore-all --tree: the content each file had at this
  // time (nanoseconds since 1970), from the catalogue.
  bool at = false;
  int64_t atTime = 0;
  // release, kill, restore --incident: the incident's number (from 1); 0: none.
  int64_t incident = 0;
};

// Whether `command` is one any vorn-host may run as it stands: the fields its
// kind uses are there and well formed (paths absolute, a digest or its
// beginning in hex), the others empty. False with `error` saying why.
bool CheckCommand(const Command& command, std::string& error);

// Whether `text` is a digest or a beginning of one that a restore accepts:
// kMinimumDigestPrefix to kDigestDigits lower-case hex digits.
bool IsDigestKey(const std::string& text);

// A time as a user gives it into `nanoseconds` since 1970: ISO 8601 in UTC
// ("2026-12-31T15:04:05Z", a fraction of a second allowed), or in local time
// without a zone ("2026-12-31T15:04:05", or with a blank for the T), or
// "@SECONDS" since 1970. False for anything else.
bool ParseTime(const std::string& text, int64_t& nanoseconds);

// The decimal incident number `text` (from 1, digits only) into `incident`;
// false for anything else.
bool ParseIncidentNumber(const std::string& text, int64_t& incident);

// The decimal process id `text` (0 to 2^32-1, digits only) into `processId`;
// false for anything else.
bool ParseProcessId(const std::string& text, uint32_t& processId);

// The command as texts for the control socket, and back. DecodeCommand takes
// only what EncodeCommand makes of a command that CheckCommand accepts; false
// with `error` for anything else.
std::vector<std::string> EncodeCommand(const Command& command);
bool DecodeCommand(const std::vector<std::string>& texts, Command& command, std::string& error);

}  // namespace Vorn::HostTool

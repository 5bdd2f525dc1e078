#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/driver/module_session.h"

namespace Vorn::HostTool {

// Told of every file a restore is about to write, so that a watcher can tell
// the module's own writes from others'.
class RestoreObserver {
 public:
  virtual void WillRestore(const std::string& target) = 0;

 protected:
  ~RestoreObserver() = default;
};

// Checks a command (its name first) and puts it in the form any vorn-host can
// run it in: paths made absolute against this process's working directory and
// the acting process id filled in. False with `output` saying why on a usage
// error.
bool PrepareCommand(std::vector<std::string>& command, Output& output);

// Runs a prepared command (backup, list, restore or restore-all) against the
// module of `session` and returns its exit status. Events are delivered from
// the calling thread, whose log entries explain failures.
int RunCommand(ModuleSession& session, const std::vector<std::string>& command, Output& output,
               RestoreObserver* observer);

// A backup as a list report describes it.
struct ListedBackup {
  std::string sha256;
  std::string name;
  std::string path;
  uint64_t size = 0;
};

// Asks the module for its list; false when the event failed.
bool FetchList(ModuleSession& session, std::string& json, std::vector<ListedBackup>& backups);

// Why the event just delivered failed, from the entries it logged.
std::string ExplainFailure(const std::vector<CapturedEntry>& entries);

// The SHA-256 text of the file at `path`, or empty when it cannot be read.
std::string DigestOfFile(const std::string& path);

// A digest text has this many hex digits; a restore accepts a unique
// beginning of at least kMinimumDigestPrefix of them.
inline constexpr size_t kDigestDigits = 64;
inline constexpr size_t kMinimumDigestPrefix = 8;

// The backup directory of the store this process uses (the product directory
// must be fixed): where the module keeps its containers.
std::string StoreBackupDirectory();

// Whether the command only reads the store: it never changes the settings
// kept with it and never creates a store that is not there.
bool IsReadOnlyCommand(const std::string& name);

// The identity of the container of one digest: whether it exists, and which
// file it is and when its status last changed. A content evicted and backed up
// again gets a new container, so comparing stamps from before and after an
// event tells whether the event found the content held already.
struct ContainerStamp {
  bool exists = false;
  FileStamp file;
};

// The stamp of the container of `digest` in `backupDirectory`; not existing
// for an empty digest.
ContainerStamp StampOf(const std::string& backupDirectory, const std::string& digest);

// Whether a backup event found its file's content held already: the file's
// digest before the event (`digestBefore`, with the stamp of its container
// then) and after it are the same, and that container is still the same file.
// False whenever the content changed, had no container, or was evicted and
// stored anew.
bool FoundHeld(const std::string& backupDirectory, const std::string& digestBefore,
               const ContainerStamp& before, const std::string& digestAfter);

}  // namespace Vorn::HostTool

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/container.h"
#include "backup/fnv1a.h"
#include "backup/shared_store.h"
#include "exclusions/exclusions.h"
#include "host/host_object.h"
#include "host/settings_provider.h"
#include "host/tarnel/file.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

struct LoadCandidate;

// The backup store: the backup directory, the index of backups with its limits,
// and the exclusion filter. Used only under the module's event mutex, or during
// initialisation before events are accepted.
class Manager {
 public:
  // The record of one backup.
  struct FileMetadata {
    std::string originalPath;  // the backed-up file's path, normalised
    std::string originalName;  // its file name
    uint64_t size = 0;         // content bytes
    std::string sha256;        // digest of the content, 64 lower-case hex digits
    uint64_t headKey = 0;      // HeadKey of the content; in memory only, not in the container
  };

  // Setting ids and defaults of the store limits.
  static constexpr uint32_t kMaxBackupCountId = 0xBEE3614F;
  static constexpr uint32_t kMaxTotalSizeId = 0x36834AA7;
  static constexpr uint32_t kMaxFileSizeId = 0x39BAAB89;
  static constexpr uint32_t kDefaultMaxBackupCount = 10;
  static constexpr uint64_t kDefaultMaxTotalSize = 0xA00000;  // 10 MiB
  static constexpr uint64_t kDefaultMaxFileSize = 0x100000;   // 1 MiB
  // Setting id of the threads of its own that the host lets the module start,
  // beside the host threads that call into it. 0 (the default) lets it start
  // none: every load and every copy runs on the thread that called. With N,
  // the load verifies containers on up to N threads more (kMaxLoadWorkers in
  // all at most), and from 2 on, a copy or hash of at least kOverlapMinimum
  // bytes reads, and writes, on threads of its own. Such threads call the host
  // allocator too, and all of them have ended before the call that started
  // them returns.
  static constexpr uint32_t kWorkerThreadsId = 0x5A7C31D2;

  // Each backup under way writes its own temporary container, named this
  // prefix and 16 random hexadecimal digits, in the backup directory.
  static constexpr const char* kTemporaryPrefix = "tmp-";
  // A restore writes the content to a file of its own in the destination
  // first, without a name where the file system allows, else named this prefix
  // and 16 random hexadecimal digits; it takes the original name once it
  // matched the digest. A watch of the destination leaves such files out.
  static constexpr const char* kRestorePrefix = ".vorn-restore-";

  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fixes the backup directory ("${P}/backup", created when missing, else the
  // product directory itself) and the temporary container path, reads the
  // store settings, builds the exclusion filter and loads the backups already
  // on disk. False only when `host` or `settings` is null (both are kept all
  // the same). May be called again after the module stopped: the index is
  // then rebuilt from the directory.
  [[nodiscard]] bool Init(Host::IHostObject* host, Host::ISettingsProvider* settings);

  // The most threads that verify containers at load, the calling thread
  // included: 0 (the default) takes one per processor, at most
  // kMaxLoadWorkers and at most one more than the host granted through
  // kWorkerThreadsId, and fewer for a small store; 1 loads one container after
  // the other; a larger number is taken as it is, whatever the grant (for
  // tests and benchmarks). Whatever the number, the load admits, logs and
  // deletes exactly as one thread does. Set it before Init.
  void SetLoadWorkers(uint32_t workers) { loadWorkers = workers; }
  static constexpr uint32_t kMaxLoadWorkers = 8;

  // Life-cycle steps of the module object; they always succeed.
  [[nodiscard]] bool Start() { return true; }
  [[nodiscard]] bool Refresh() { return true; }
  void Stop() {}

  // Event handlers, called under the event mutex. Each returns the event's
  // result.
  [[nodiscard]] bool BackupRequest(std::string_view path, uint32_t processId);
  [[nodiscard]] bool RestoreByDigest(std::string_view digest, std::string_view destination);
  [[nodiscard]] bool RestoreAll(std::string_view destination);
  [[nodiscard]] bool ReportList();

  // Reads and checks the container at `path` and fills `record`. A container
  // whose bytes were read and found wrong is deleted when the name is the
  // store's own (a digest text or a temporary container's name); one that could
  // not be read, or that has any other name, is left where it is.
  [[nodiscard]] bool GetFileMetadata(std::string path, FileMetadata& record);

  // Why ReadContainer refused a file: whether its bytes were found wrong or
  // could not be had (kNone: there was no file to read), and the log point of
  // the check that failed, with its two sizes for the size limit.
  struct ReadProblem {
    ReadFault fault = ReadFault::kNone;
    LogPoint point{};
    bool hasSizes = false;
    uint64_t sizes[2] = {0, 0};
  };

  // Reads and checks the container at `path` (in the store's normalised form)
  // with `maxFileSize` as the content limit and fills `record`. The file is
  // never changed, moved or deleted, and the failed check is not logged but
  // handed back in `problem`; `record` is untouched on failure. Needs no
  // manager, so a host can check a store without loading it.
  [[nodiscard]] static bool ReadContainer(const std::string& path, uint64_t maxFileSize,
                                          FileMetadata& record, ReadProblem& problem);

  // The paths a load of `directory` reads, in the order it admits them:
  // oldest file time first, equal times by path.
  static std::vector<std::string> LoadOrder(const std::string& directory);

  // Whether `name` is a digest text, the name of a container of the store.
  [[nodiscard]] static bool IsDigestText(const char* name);
  // Whether `name` is that of a temporary container: "tmp", as earlier
  // versions wrote, or kTemporaryPrefix and 16 hexadecimal digits.
  [[nodiscard]] static bool IsTemporaryName(const char* name);

  // Backs up the file at `path` into a new container and admits it to the
  // index. True when the backup is held afterwards (also when its content was
  // held already).
  [[nodiscard]] bool FeedFile(std::string path);

  // Restores one backup of the index into `destination`, under its original
  // name. The target appears only once its content matched the digest.
  [[nodiscard]] bool RestoreFile(const FileMetadata& record, std::string_view destination);

  const std::string& BackupDirectory() const { return backupDirectory; }
  const std::string& TempPath() const { return tempPath; }
  uint32_t MaxBackupCount() const { return maxBackupCount; }
  uint64_t MaxTotalSize() const { return maxTotalSize; }
  uint64_t MaxFileSize() const { return maxFileSize; }
  const std::deque<FileMetadata>& Entries() const { return entries; }
  uint32_t BackupCount() const { return backupCount; }
  uint64_t TotalSize() const { return totalSize; }

 private:
  void ResetIndex();
  // Reads every container of the directory, decides with PlanLoad what
  // becomes of each, and carries that out file by file in the load order.
  void LoadBackups();
  // Reads the files at `paths` into `files` on `workers` threads, the calling
  // one among them, changing nothing and writing no log entry. A file whose
  // read had anything to log, that a manager of this process is writing, or
  // that could not be read for want of memory is marked in `inTurn`: it is
  // read again in its turn, so that its entries fall where one thread puts
  // them. Every thread it starts has ended when it returns.
  void ReadAhead(const std::vector<std::string>& paths, uint32_t workers,
                 std::vector<LoadCandidate>& files, std::vector<char>& inTurn);
  // The threads that read the `candidates` containers of a load.
  uint32_t LoadWorkerCount(size_t candidates) const;
  // The threads a copy may use, as the host's grant allows.
  CopyThreads CopyThreadsGranted() const {
    return workerThreads >= 2 ? CopyThreads::kOverlapped : CopyThreads::kCaller;
  }
  // Whether a manager of this process is writing the temporary container at
  // `path` now.
  [[nodiscard]] bool IsBeingWritten(const std::string& path);
  // Admits the container at `path` with `record`, moving it to its digest
  // name. A file that lay under that name and that no index of this process
  // holds is moved aside to a temporary name first, handed back in `aside`.
  [[nodiscard]] bool AddBackup(const FileMetadata& record, std::string_view path,
                               std::string* aside = nullptr);
  // Keeps the file at `target`, the digest name of `digest`, from being
  // overwritten when no index of this process holds it: it may be a container
  // of other content waiting for its turn in a load, or one an earlier load
  // could not move. It goes to a temporary name of its own, which a load reads
  // like any container; `aside` receives that path. Call with the store locked.
  [[nodiscard]] bool MoveAsideUnheld(const std::string& digest, const std::string& target,
                                     std::string& aside);
  // Indexes the container at `path` with `record`, as AddBackup does but
  // without its check for a held content and without the limits.
  [[nodiscard]] bool Admit(const FileMetadata& record, const std::string& path, std::string* aside);
  void EnforceLimits();
  // Drops the oldest backup of the index and deletes its container unless an
  // index of this process still holds it.
  void EvictOldest();
  // Writes the log entry of a failed read.
  static void LogProblem(const ReadProblem& problem);
  // Deletes the damaged file at `path` unless a manager of this process is
  // writing it or an index of this process holds its name.
  void DeleteDamaged(const std::string& path);
  // `backupDirectory` joined with `name`; empty when the join fails.
  std::string InBackupDirectory(const std::string& name) const;
  // Creates a temporary container for a backup and tells the shared store
  // that it is being written; `path` receives its path.
  [[nodiscard]] bool CreateTemporaryContainer(Tarnel::OS::File& container, std::string& path);
  // Tells the shared store that the temporary container at `path` is no
  // longer being written, first removing it, if it is still there, unless
  // `remove` is false (it was moved to its digest name).
  void ReleaseTemporaryContainer(const std::string& path, bool remove);
  // The shared store's mutex, locked; an empty lock before Init.
  std::unique_lock<std::mutex> LockStore();
  // Gives the open container a last write time later than that of the newest
  // indexed one: a load orders containers by that time, and two written
  // within one tick of the file system's clock would come back in name order.
  [[nodiscard]] bool WriteAfterNewest(Tarnel::OS::File& container);
  // Lets go of this index's hold on `digest`; call with the store locked.
  void ReleaseHold(const std::string& digest);
  // Deletes the container of `digest` unless an index of this process still
  // holds it; call with the store locked.
  void DeleteUnheldContainer(const std::string& digest);

  Host::IHostObject* hostObject = nullptr;              // not owned
  Host::ISettingsProvider* settingsProvider = nullptr;  // not owned
  std::string backupDirectory;
  std::string tempPath;  // backupDirectory + "/tmp": where earlier versions wrote every container
  uint32_t backupCount = 0;  // == entries.size()
  uint64_t totalSize = 0;    // == sum of entries[i].size
  uint32_t maxBackupCount = kDefaultMaxBackupCount;
  uint64_t maxTotalSize = kDefaultMaxTotalSize;
  uint64_t maxFileSize = kDefaultMaxFileSize;  // <= maxTotalSize after Init
  std::deque<FileMetadata> entries;            // oldest first
  // Exactly the sha256 of entries, each with its record there: a record of a
  // deque stays where it is while others are added at the end or taken from
  // the front.
  std::unordered_map<std::string, const FileMetadata*, Fnv1aHash, std::equal_to<>> digests;
  // How many records of entries have each headKey. Only a hint of which new
  // files may be held already: a count that is off costs time, never a backup.
  std::unordered_map<uint64_t, uint32_t> heads;
  Exclusions exclusions;
  // Shared with every other manager of this process on backupDirectory; null
  // before Init. Every record of `entries` counts once in its `holders`.
  SharedStore* store = nullptr;
  uint32_t loadWorkers = 0;    // see SetLoadWorkers
  uint32_t workerThreads = 0;  // the host's grant, see kWorkerThreadsId
};

}  // namespace Vorn::Backup

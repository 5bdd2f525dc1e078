// Restoring backups: events 401 and 402.
#include "backup/container.h"
#include "backup/manager.h"
#include "backup/manager_log.h"
#include "backup/paths.h"
#include "backup/scope_guard.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/sha256.h"
#include "host/tarnel/string.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;
using ManagerLog::Tolerated;

constexpr uint32_t kRestoreFunction = 0x506EF497;
constexpr uint32_t kRestoreAllFunction = 0xBEAFF7F7;

constexpr LogPoint kContainerNotJoined = Failure(kRestoreFunction, 0x1E11BEA0, 233, 0x65BFD997);
constexpr LogPoint kContainerMissing = Failure(kRestoreFunction, 0x773F26ED, 235, 0xBFD50E61);
constexpr LogPoint kEmptyDestination = Failure(kRestoreFunction, 0x875E60C7, 236, 0x331337FD);
constexpr LogPoint kNoDirectory = Failure(kRestoreFunction, 0xCBE6E744, 237, 0xE242F02E);
constexpr LogPoint kTargetNotJoined = Failure(kRestoreFunction, 0x35F819E4, 239, 0x65BFD997);
constexpr LogPoint kContainerNotOpened = Failure(kRestoreFunction, 0x997419EE, 241, 0x5925298C);
constexpr LogPoint kContainerShort = Failure(kRestoreFunction, 0x9DBABE21, 242, 0x97653F73);
constexpr LogPoint kPositionNotSet = Failure(kRestoreFunction, 0x027EF07A, 243, 0x143275E0);
constexpr LogPoint kTargetNotCreated = Failure(kRestoreFunction, 0x52B4CCFA, 244, 0xBF299A10);
constexpr LogPoint kNotCopied = Failure(kRestoreFunction, 0xF53F6570, 251, 0xC70D455C);
constexpr LogPoint kDigestMismatch = Failure(kRestoreFunction, 0xCF8DB649, 253, 0x14DF593B);
constexpr LogPoint kNoSuchBackup = Failure(kRestoreFunction, 0x128B9101, 288, 0xC1A8212C);
constexpr LogPoint kRestoreFailed = Failure(kRestoreFunction, 0x7FE907EA, 289, 0x2209B053);
constexpr LogPoint kOneRestoreFailed = Tolerated(kRestoreAllFunction, 0x306DD53B, 297, 0x2209B053);

// The restored content is written to a file of its own first and takes the
// original name only once it matched the digest. That file has no name where
// the file system allows, else this prefix and 16 random hexadecimal digits;
// either way nothing that already stood in the destination (a file planted by
// another user, a link, a hard link to a file elsewhere) is opened.
constexpr const char* kPartialPrefix = ".vorn-restore-";
// A named partial file unwritten this long was left by a restore that was
// killed: a later restore into the folder removes it, when it is provably its
// own (see FileSystem::RemoveOwnTemporaries).
constexpr uint64_t kStalePartialSeconds = 3600;

}  // namespace

bool Manager::RestoreByDigest(std::string_view digest, std::string_view destination) {
  for (const FileMetadata& record : entries) {
    if (record.sha256 == digest) {
      if (!RestoreFile(record, destination)) {
        Log(kRestoreFailed);
        return false;
      }
      return true;
    }
  }
  Log(kNoSuchBackup);
  return false;
}

bool Manager::RestoreAll(std::string_view destination) {
  for (const FileMetadata& record : entries) {
    if (!RestoreFile(record, destination)) {
      Log(kOneRestoreFailed);
    }
  }
  return true;
}

bool Manager::RestoreFile(const FileMetadata& record, std::string_view destination) {
  const auto fail = [](const LogPoint& point) {
    Log(point);
    return false;
  };
  const std::string container = InBackupDirectory(record.sha256);
  if (container.empty()) {
    return fail(kContainerNotJoined);
  }
  const uint64_t containerSize = Tarnel::OS::File::GetFileSize(container.c_str());
  if (containerSize == 0) {
    return fail(kContainerMissing);
  }
  if (destination.empty()) {
    return fail(kEmptyDestination);
  }
  const std::string directory(destination);
  if (!Tarnel::OS::FileSystem::DirectoryExists(directory.c_str(), false)) {
    return fail(kNoDirectory);
  }
  // The name comes from the container on disk: the join takes only one plain
  // component, so the target cannot lie outside the destination.
  const std::string target = JoinPath(directory, record.originalName);
  if (target.empty()) {
    return fail(kTargetNotJoined);
  }
  Tarnel::OS::File source;
  if (!source.OpenRead(container.c_str())) {
    return fail(kContainerNotOpened);
  }
  if (containerSize < record.size) {
    LogSizes(kContainerShort, containerSize, record.size);
    return false;
  }
  if (!source.SetCurrentPos(containerSize - record.size)) {
    return fail(kPositionNotSet);
  }

  Tarnel::OS::FileSystem::RemoveOwnTemporaries(directory.c_str(), kPartialPrefix,
                                                kStalePartialSeconds);
  Tarnel::OS::File output;
  Tarnel::Utils::String partial;  // the partial file's path, once it has a name
  const bool anonymous = output.CreateAnonymous(directory.c_str());
  if (!anonymous && !output.CreateUnique(directory.c_str(), kPartialPrefix, partial)) {
    return fail(kTargetNotCreated);
  }
  ScopeGuard removePartial([&output, &partial] {
    output.Close();  // a file without a name goes with it
    if (partial.text != nullptr) {
      Tarnel::OS::FileSystem::DeleteFile(partial.text, false, nullptr);
    }
  });
  Tarnel::Hashes::SHA256 hash;
  const bool copied = hash.Init() &&
                      CopyStream(&source, &output, [&hash](unsigned char* chunk, uint32_t length) {
                        ScrambleBytes(chunk, length);
                        hash.Update(chunk, length);
                      });
  if (!copied || !hash.Final()) {
    return fail(kNotCopied);
  }
  if (record.sha256 != hash.GetHexDigest(false)) {
    return fail(kDigestMismatch);
  }
  // Only verified content gets a name, and never one that is taken.
  if (anonymous && !output.LinkUnique(kPartialPrefix, partial)) {
    return fail(kTargetNotCreated);
  }
  output.Close();
  // The rename replaces whatever stands at the target, a symbolic link
  // included, without following it. A move that renamed the file but could not
  // sync the directory has still put the verified content in place.
  if (!Tarnel::OS::FileSystem::MoveFile(partial.text, target.c_str()) &&
      (Tarnel::OS::FileSystem::FileExists(partial.text, true) ||
       !Tarnel::OS::FileSystem::FileExists(target.c_str(), true))) {
    return fail(kTargetNotCreated);
  }
  removePartial.Cancel();
  return true;
}

}  // namespace Vorn::Backup

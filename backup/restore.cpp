// Restoring backups: events 401 and 402.
#include "backup/container.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "backup/scope_guard.h"
#include "host/tarnel/directory.h"
#include "host/tarnel/file.h"
#include "host/tarnel/sha256.h"
#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

// The restored content goes to a file of its own first (kRestorePrefix), so
// nothing that already stood in the destination (a file planted by another
// user, a link, a hard link to a file elsewhere) is opened.
// A named partial file unwritten this long was left by a restore that was
// killed: a later restore into the folder removes it, when it is provably its
// own (see Directory::RemoveOwnTemporaries).
constexpr uint64_t kStalePartialSeconds = 3600;

}  // namespace

bool Manager::RestoreByDigest(std::string_view digest, std::string_view destination) {
  const auto held = digests.find(digest);
  if (held == digests.end()) {
    Log(LogPoint::kRestoreNoSuchBackup);
    return false;
  }
  if (!RestoreFile(*held->second, destination)) {
    Log(LogPoint::kRestoreByDigestFailed);
    return false;
  }
  return true;
}

bool Manager::RestoreAll(std::string_view destination) {
  for (const FileMetadata& record : entries) {
    if (!RestoreFile(record, destination)) {
      Log(LogPoint::kRestoreAllOneFailed);
    }
  }
  return true;
}

bool Manager::RestoreFile(const FileMetadata& record, std::string_view destination) {
  const auto fail = [](LogPoint point) {
    Log(point);
    return false;
  };
  const std::string container = InBackupDirectory(record.sha256);
  if (container.empty()) {
    return fail(LogPoint::kRestoreContainerNotJoined);
  }
  const uint64_t containerSize = Tarnel::OS::File::GetFileSize(container.c_str());
  if (containerSize == 0) {
    return fail(LogPoint::kRestoreContainerMissing);
  }
  if (destination.empty()) {
    return fail(LogPoint::kRestoreEmptyDestination);
  }
  const std::string directory(destination);
  // The folder is held from here to the rename: the partial file, its name,
  // the rename and the folder's sync all go to the folder opened now, and a
  // link anywhere on its way is refused, so that a user who may write the
  // destination cannot send the restored file elsewhere by swapping a folder
  // for a link while the restore runs.
  Tarnel::OS::Directory folder;
  if (!folder.Open(directory.c_str())) {
    return fail(LogPoint::kRestoreNoDirectory);
  }
  // The name comes from the container on disk: the join takes only one plain
  // component, so the target cannot lie outside the destination.
  if (JoinPath(directory, record.originalName).empty()) {
    return fail(LogPoint::kRestoreTargetNotJoined);
  }
  const char* target = record.originalName.c_str();
  Tarnel::OS::File source;
  if (!source.OpenRead(container.c_str())) {
    return fail(LogPoint::kRestoreContainerNotOpened);
  }
  if (containerSize < record.size) {
    LogSizes(LogPoint::kRestoreContainerShort, containerSize, record.size);
    return false;
  }
  if (!source.SetCurrentPos(containerSize - record.size)) {
    return fail(LogPoint::kRestorePositionNotSet);
  }

  folder.RemoveOwnTemporaries(kRestorePrefix, kStalePartialSeconds);
  Tarnel::OS::File output;
  Tarnel::Utils::String partial;  // the partial file's name in the folder, once it has one
  const bool anonymous = folder.CreateAnonymous(output);
  if (!anonymous && !folder.CreateUnique(kRestorePrefix, output, partial)) {
    return fail(LogPoint::kRestoreTargetNotCreated);
  }
  ScopeGuard removePartial([&output, &folder, &partial] {
    output.Close();  // a file without a name goes with it
    if (partial.text != nullptr) {
      static_cast<void>(folder.DeleteFile(partial.text));
    }
  });
  Tarnel::Hashes::SHA256 hash;
  const bool copied = hash.Init() && CopyStream(
                                         &source, &output,
                                         [&hash](unsigned char* chunk, uint32_t length) {
                                           return UnscrambleAndHash(hash, chunk, length);
                                         },
                                         nullptr, CopyFinish::kDurable, CopyThreadsGranted());
  if (!copied || !hash.Final()) {
    return fail(LogPoint::kRestoreNotCopied);
  }
  if (record.sha256 != hash.GetHexDigest(false)) {
    return fail(LogPoint::kRestoreDigestMismatch);
  }
  // Only verified content gets a name, and never one that is taken.
  if (anonymous && !folder.LinkUnique(output, kRestorePrefix, partial)) {
    return fail(LogPoint::kRestoreTargetNotCreated);
  }
  output.Close();
  // The rename replaces whatever stands at the target, a symbolic link
  // included, without following it. A move that renamed the file but could not
  // sync the folder has still put the verified content in place.
  if (!folder.MoveFile(partial.text, target) &&
      (folder.FileExists(partial.text) || !folder.FileExists(target))) {
    return fail(LogPoint::kRestoreTargetNotCreated);
  }
  removePartial.Cancel();
  return true;
}

}  // namespace Vorn::Backup

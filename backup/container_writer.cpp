// Backing up one file: event 403.
#include <algorithm>
#include <mutex>

#include "backup/container.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "backup/scope_guard.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

bool Manager::BackupRequest(std::string_view path, uint32_t processId) {
  if (!exclusions.ShouldBackup(path, processId)) {
    Log(LogPoint::kBackupRefused);
    return false;
  }
  if (!FeedFile(std::string(path))) {
    Log(LogPoint::kBackupFailed);
    return false;
  }
  return true;
}

bool Manager::CreateTemporaryContainer(Tarnel::OS::File& container, std::string& path) {
  // Created and made known in one step, so that a load by another manager
  // never takes it for a leftover.
  const std::unique_lock<std::mutex> lock = LockStore();
  Tarnel::Utils::String created;
  if (!container.CreateUnique(backupDirectory.c_str(), kTemporaryPrefix, created)) {
    return false;
  }
  try {
    path.assign(created.text, created.length);
    if (store != nullptr) {
      store->writing.insert(path);
    }
  } catch (...) {
    container.Close();
    DeleteLeftover(created.text);
    path.clear();
    throw;
  }
  return true;
}

void Manager::ReleaseTemporaryContainer(const std::string& path, bool remove) {
  const std::unique_lock<std::mutex> lock = LockStore();
  if (remove) {
    DeleteLeftover(path.c_str());
  }
  if (store != nullptr) {
    store->writing.erase(path);
  }
}

bool Manager::FeedFile(std::string path) {
  const auto giveUp = [](LogPoint point) {
    Log(point);
    return false;
  };

  if (path.empty()) {
    return giveUp(LogPoint::kFeedEmptyPath);
  }
  path = NormalizeStorePath(path);
  if (path.empty()) {
    return giveUp(LogPoint::kFeedEmptyNormalized);
  }
  if (!Tarnel::OS::FileSystem::FileExists(path.c_str(), false)) {
    return giveUp(LogPoint::kFeedMissing);
  }
  const char* fileName = Tarnel::OS::Path::GetFileName(path.c_str());
  const std::string name = fileName == nullptr ? std::string() : std::string(fileName);
  if (name.empty()) {
    return giveUp(LogPoint::kFeedNoName);
  }
  // What a link points to is not the file that was reported: a link swapped in
  // for it could make the store copy, and restore to anyone, a file its
  // writer could not read.
  if (!Tarnel::OS::FileSystem::FileExists(path.c_str(), true)) {
    return giveUp(LogPoint::kFeedLinkNotFollowed);
  }
  // Opened before anything is learnt about it, and without following a link:
  // the size and the kind come from the file that is copied.
  Tarnel::OS::File source;
  if (!source.OpenReadRegular(path.c_str())) {
    return giveUp(LogPoint::kFeedSourceNotOpened);
  }
  Tarnel::OS::FileStamp before{};
  if (!source.GetStamp(&before)) {
    return giveUp(LogPoint::kFeedSourceNotStamped);
  }
  const uint64_t size = before.size;
  if (size == 0) {
    return giveUp(LogPoint::kFeedEmptyFile);
  }
  if (size > maxFileSize) {
    LogSizes(LogPoint::kFeedTooLarge, size, maxFileSize);
    return false;
  }

  // A file written while it was read gives bytes that match no version it
  // ever had: the backup fails, and the host may try again. True when the
  // file is still as it was opened, all `read` bytes of it read, and
  // `sameBytes` (two passes over it saw the same bytes).
  const auto unchanged = [&source, &before](uint64_t read, bool sameBytes) {
    Tarnel::OS::FileStamp now{};
    if (!source.GetStamp(&now)) {
      Log(LogPoint::kFeedSourceNotStamped);
      return false;
    }
    if (!(now == before) || read != before.size || !sameBytes) {
      LogSizes(LogPoint::kFeedChangedWhileCopied, before.size, now.size);
      return false;
    }
    return true;
  };

  // The size and the first bytes tell most new contents from every held one:
  // such a file is copied at once, its write-back started as it goes. A file
  // that matches a held content there is most likely that content again, so
  // it is hashed first, with nothing written, and copied only when its digest
  // turns out to be new.
  unsigned char head[kHeadSize];
  uint32_t headLength = 0;
  if (!source.Read(head, static_cast<uint32_t>(std::min<uint64_t>(size, kHeadSize)), &headLength) ||
      !source.SetCurrentPos(0)) {
    return giveUp(LogPoint::kFeedNotCopied);
  }
  const uint64_t headKey = HeadKey(size, head, headLength);
  // The digest of the first of two passes, which the copy must find again.
  std::string firstDigest;
  if (heads.count(headKey) != 0) {
    Tarnel::Hashes::SHA256 first;
    uint64_t hashed = 0;
    const bool hashedAll = first.Init() && CopyStream(
                                               &source, nullptr,
                                               [&first](unsigned char* chunk, uint32_t length) {
                                                 return first.Update(chunk, length);
                                               },
                                               &hashed, CopyFinish::kDurable, CopyThreadsGranted());
    if (!hashedAll || !first.Final()) {
      return giveUp(LogPoint::kFeedNotCopied);
    }
    if (!unchanged(hashed, true)) {
      return false;
    }
    firstDigest = first.GetHexDigest(false);
    // Held already: the index does not change, and nothing was written.
    if (digests.count(firstDigest) != 0) {
      return true;
    }
    if (!source.SetCurrentPos(0)) {
      return giveUp(LogPoint::kFeedNotCopied);
    }
  }

  // Whatever happens, no temporary container outlives this call: it is either
  // moved to its digest name by the index or removed here.
  Tarnel::OS::File container;
  std::string temporary;
  bool moved = false;  // the index took it to its digest name
  ScopeGuard removeTemporary([this, &container, &temporary, &moved] {
    if (!temporary.empty()) {
      container.Close();
      ReleaseTemporaryContainer(temporary, !moved);
    }
  });
  if (!CreateTemporaryContainer(container, temporary)) {
    return giveUp(LogPoint::kFeedNotCreated);
  }
  if (!container.WriteUInt32(kContainerMagic)) {
    return giveUp(LogPoint::kFeedMagicNotWritten);
  }
  if (!container.WriteUInt32(kContainerVersion)) {
    return giveUp(LogPoint::kFeedVersionNotWritten);
  }
  const uint64_t position = container.GetCurrentPos();
  if (position == UINT64_MAX || !container.SetCurrentPos(position + kDigestSize)) {
    return giveUp(LogPoint::kFeedNoDigestRoom);
  }
  if (!WriteString(container, name)) {
    return giveUp(LogPoint::kFeedNameNotWritten);
  }
  if (!WriteString(container, path)) {
    return giveUp(LogPoint::kFeedPathNotWritten);
  }
  Tarnel::Hashes::SHA256 hash;
  uint64_t copied = 0;
  const bool hashing = hash.Init();
  const bool copiedAll = hashing && CopyStream(
                                        &source, &container,
                                        [&hash](unsigned char* chunk, uint32_t length) {
                                          return HashAndScramble(hash, chunk, length);
                                        },
                                        &copied, CopyFinish::kWriteBack, CopyThreadsGranted());
  if (!copiedAll || !hash.Final()) {
    return giveUp(LogPoint::kFeedNotCopied);
  }
  // The file may have grown since its size was checked; a container above the
  // limit would be rejected, and deleted, by the next load.
  if (copied > maxFileSize) {
    LogSizes(LogPoint::kFeedTooLarge, copied, maxFileSize);
    return false;
  }
  FileMetadata record;
  record.sha256 = hash.GetHexDigest(false);
  // Two passes that saw different bytes saw the file change in between, even
  // where its clock did not move.
  if (!unchanged(copied, firstDigest.empty() || firstDigest == record.sha256)) {
    return false;
  }
  record.originalPath = path;
  record.originalName = name;
  record.size = copied;
  record.headKey = headKey;
  // A content held already needs no second container: this one is dropped as
  // it is, never made durable. The index drops it, and the guard tries again
  // should that deletion fail.
  if (digests.count(record.sha256) != 0) {
    container.Close();
    source.Close();
    return AddBackup(record, temporary);
  }
  // One durable sync for the container, after its last byte: the copy only
  // handed the content to the system (its write-back under way), and the
  // digest goes in before anything waits for the device.
  uint32_t written = 0;
  if (!container.WriteBuffer(kDigestOffset, hash.GetDigest(), kDigestSize, &written) ||
      written != kDigestSize || !WriteAfterNewest(container) || !container.Flush()) {
    return giveUp(LogPoint::kFeedDigestNotWritten);
  }
  container.Close();
  source.Close();

  moved = AddBackup(record, temporary);
  if (!moved) {
    // A move that renamed the container but could not make the new name durable
    // leaves it under its digest name, outside the index: remove it, so that
    // a backup reported as failed is not found by the next load, unless an
    // index holds that content.
    if (digests.count(record.sha256) == 0) {
      const std::unique_lock<std::mutex> lock = LockStore();
      DeleteUnheldContainer(record.sha256);
    }
    return giveUp(LogPoint::kFeedNotAdmitted);
  }
  return true;
}

}  // namespace Vorn::Backup

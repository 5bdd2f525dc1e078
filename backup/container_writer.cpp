// Backing up one file: event 403.
#include <mutex>

#include "backup/container.h"
#include "backup/manager.h"
#include "backup/manager_log.h"
#include "backup/paths.h"
#include "backup/scope_guard.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;

constexpr uint32_t kRequestFunction = 0xDFD175E3;
constexpr uint32_t kFeedFunction = 0xFFBA12E3;

constexpr LogPoint kRefused = Failure(kRequestFunction, 0xED5BAF21, 259, 0xEF5AB520);
constexpr LogPoint kFeedFailed = Failure(kRequestFunction, 0x84E7CFB1, 260, 0xF35A6B87);

constexpr LogPoint kEmptyPath = Failure(kFeedFunction, 0x112BE88C, 185, 0x6BE03EE8);
constexpr LogPoint kEmptyNormalized = Failure(kFeedFunction, 0x112BE88C, 187, 0x014D23CD);
constexpr LogPoint kMissing = Failure(kFeedFunction, 0xC5A59CE0, 188, 0x610C092E);
constexpr LogPoint kLinkNotFollowed = Failure(kFeedFunction, 0x5C7A1E03, 189, 0x610C092E);
constexpr LogPoint kNoName = Failure(kFeedFunction, 0x479B9EE0, 191, 0xE69AD6BD);
constexpr LogPoint kEmptyFile = Failure(kFeedFunction, 0x694BDC93, 194, 0xBFD50E61);
constexpr LogPoint kTooLarge = Failure(kFeedFunction, 0xA5AFACAB, 195, 0x81962683);
constexpr LogPoint kNotCreated = Failure(kFeedFunction, 0xE24AA608, 198, 0x3948DFB3);
constexpr LogPoint kMagicNotWritten = Failure(kFeedFunction, 0x101FCF95, 200, 0x3F343645);
constexpr LogPoint kVersionNotWritten = Failure(kFeedFunction, 0xAC0FDA74, 202, 0xF411B41A);
constexpr LogPoint kNoDigestRoom = Failure(kFeedFunction, 0x6B4AEBCC, 204, 0x143275E0);
constexpr LogPoint kNameNotWritten = Failure(kFeedFunction, 0xE968B3B8, 206, 0x8B3FDFF3);
constexpr LogPoint kPathNotWritten = Failure(kFeedFunction, 0x4CFFE910, 208, 0x0122FAD7);
constexpr LogPoint kSourceNotOpened = Failure(kFeedFunction, 0x2B43FDB8, 210, 0x5925298C);
constexpr LogPoint kSourceNotStamped = Failure(kFeedFunction, 0x7A3F0C61, 211, 0xBFD50E61);
constexpr LogPoint kNotCopied = Failure(kFeedFunction, 0x49A88291, 219, 0x63402A5F);
// The file was written while it was copied: the copy would match no version
// the file ever had. The entry carries the sizes before and after.
constexpr LogPoint kChangedWhileCopied = Failure(kFeedFunction, 0x1D6B93E7, 220, 0x63402A5F);
constexpr LogPoint kDigestNotWritten = Failure(kFeedFunction, 0x9E985535, 223, 0x5DAC8EEF);
constexpr LogPoint kNotAdmitted = Failure(kFeedFunction, 0xAD036B6C, 225, 0x61DC05F9);

}  // namespace

bool Manager::BackupRequest(std::string_view path, uint32_t processId) {
  if (!exclusions.ShouldBackup(path, processId)) {
    Log(kRefused);
    return false;
  }
  if (!FeedFile(std::string(path))) {
    Log(kFeedFailed);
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
    Tarnel::OS::FileSystem::DeleteFile(created.text, false, nullptr);
    path.clear();
    throw;
  }
  return true;
}

void Manager::ReleaseTemporaryContainer(const std::string& path) {
  const std::unique_lock<std::mutex> lock = LockStore();
  Tarnel::OS::FileSystem::DeleteFile(path.c_str(), false, nullptr);
  if (store != nullptr) {
    store->writing.erase(path);
  }
}

bool Manager::FeedFile(std::string path) {
  const auto giveUp = [](const LogPoint& point) {
    Log(point);
    return false;
  };

  if (path.empty()) {
    return giveUp(kEmptyPath);
  }
  path = NormalizeStorePath(path);
  if (path.empty()) {
    return giveUp(kEmptyNormalized);
  }
  if (!Tarnel::OS::FileSystem::FileExists(path.c_str(), false)) {
    return giveUp(kMissing);
  }
  const char* fileName = Tarnel::OS::Path::GetFileName(path.c_str());
  const std::string name = fileName == nullptr ? std::string() : std::string(fileName);
  if (name.empty()) {
    return giveUp(kNoName);
  }
  // What a link points to is not the file that was reported: a link swapped in
  // for it could make the store copy, and restore to anyone, a file its
  // writer could not read.
  if (!Tarnel::OS::FileSystem::FileExists(path.c_str(), true)) {
    return giveUp(kLinkNotFollowed);
  }
  // Opened before anything is learnt about it, and without following a link:
  // the size and the kind come from the file that is copied.
  Tarnel::OS::File source;
  if (!source.OpenReadRegular(path.c_str())) {
    return giveUp(kSourceNotOpened);
  }
  Tarnel::OS::FileStamp before{};
  if (!source.GetStamp(&before)) {
    return giveUp(kSourceNotStamped);
  }
  const uint64_t size = before.size;
  if (size == 0) {
    return giveUp(kEmptyFile);
  }
  if (size > maxFileSize) {
    LogSizes(kTooLarge, size, maxFileSize);
    return false;
  }

  // Whatever happens, no temporary container outlives this call: it is either
  // moved to its digest name by the index or removed here.
  Tarnel::OS::File container;
  std::string temporary;
  ScopeGuard removeTemporary([this, &container, &temporary] {
    if (!temporary.empty()) {
      container.Close();
      ReleaseTemporaryContainer(temporary);
    }
  });
  if (!CreateTemporaryContainer(container, temporary)) {
    return giveUp(kNotCreated);
  }
  if (!container.WriteUInt32(kContainerMagic)) {
    return giveUp(kMagicNotWritten);
  }
  if (!container.WriteUInt32(kContainerVersion)) {
    return giveUp(kVersionNotWritten);
  }
  const uint64_t position = container.GetCurrentPos();
  if (position == UINT64_MAX || !container.SetCurrentPos(position + kDigestSize)) {
    return giveUp(kNoDigestRoom);
  }
  if (!WriteString(container, name)) {
    return giveUp(kNameNotWritten);
  }
  if (!WriteString(container, path)) {
    return giveUp(kPathNotWritten);
  }
  Tarnel::Hashes::SHA256 hash;
  uint64_t copied = 0;
  const bool hashing = hash.Init();
  const bool copiedAll =
      hashing && CopyStream(&source, &container,
                            [&hash](unsigned char* chunk, uint32_t length) {
                              hash.Update(chunk, length);
                              ScrambleBytes(chunk, length);
                            },
                            &copied, CopyFinish::kWriteBack);
  if (!copiedAll || !hash.Final()) {
    return giveUp(kNotCopied);
  }
  // The file may have grown since its size was checked; a container above the
  // limit would be rejected, and deleted, by the next load.
  if (copied > maxFileSize) {
    LogSizes(kTooLarge, copied, maxFileSize);
    return false;
  }
  // A file written while it was copied gives a container that matches no
  // version it ever had: the backup fails, and the host may try again.
  Tarnel::OS::FileStamp after{};
  if (!source.GetStamp(&after)) {
    return giveUp(kSourceNotStamped);
  }
  if (!(after == before) || copied != before.size) {
    LogSizes(kChangedWhileCopied, before.size, after.size);
    return false;
  }
  FileMetadata record;
  record.originalPath = path;
  record.originalName = name;
  record.size = copied;
  record.sha256 = hash.GetHexDigest(false);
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
    return giveUp(kDigestNotWritten);
  }
  container.Close();
  source.Close();

  if (!AddBackup(record, temporary)) {
    // A move that renamed the container but could not make the new name durable
    // leaves it under its digest name, outside the index: remove it, so that
    // a backup reported as failed is not found by the next load, unless an
    // index holds that content.
    if (digests.count(record.sha256) == 0) {
      const std::unique_lock<std::mutex> lock = LockStore();
      DeleteUnheldContainer(record.sha256);
    }
    return giveUp(kNotAdmitted);
  }
  return true;
}

}  // namespace Vorn::Backup

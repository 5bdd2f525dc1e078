// Backing up one file: event 403.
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
constexpr LogPoint kNotCopied = Failure(kFeedFunction, 0x49A88291, 219, 0x63402A5F);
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

bool Manager::FeedFile(std::string path) {
  // Whatever happens, no temporary container outlives this call: it is either
  // moved to its digest name by the index or removed here.
  ScopeGuard removeTemporary(
      [this] { Tarnel::OS::FileSystem::DeleteFile(tempPath.c_str(), false, nullptr); });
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
  const uint64_t size = Tarnel::OS::File::GetFileSize(path.c_str());
  if (size == 0) {
    return giveUp(kEmptyFile);
  }
  if (size > maxFileSize) {
    LogSizes(kTooLarge, size, maxFileSize);
    return false;
  }

  Tarnel::OS::File container;
  if (!container.Create(tempPath.c_str(), false)) {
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
  Tarnel::OS::File source;
  if (!source.OpenRead(path.c_str())) {
    return giveUp(kSourceNotOpened);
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
                            &copied);
  if (!copiedAll || !hash.Final()) {
    return giveUp(kNotCopied);
  }
  // The file may have grown since its size was checked; a container above the
  // limit would be rejected, and deleted, by the next load.
  if (copied > maxFileSize) {
    LogSizes(kTooLarge, copied, maxFileSize);
    return false;
  }
  // The copy flushed the content; the digest written after it must be made
  // durable too before the container can take its final name.
  uint32_t written = 0;
  if (!container.WriteBuffer(kDigestOffset, hash.GetDigest(), kDigestSize, &written) ||
      written != kDigestSize || !container.Flush()) {
    return giveUp(kDigestNotWritten);
  }
  container.Close();
  source.Close();

  FileMetadata record;
  record.originalPath = path;
  record.originalName = name;
  record.size = copied;
  record.sha256 = hash.GetHexDigest(false);
  if (!AddBackup(record, tempPath)) {
    // A move that renamed the container but could not make the new name durable
    // leaves it under its digest name, outside the index: remove it, so that
    // a backup reported as failed is not found by the next load.
    if (digests.count(record.sha256) == 0) {
      const std::string target = InBackupDirectory(record.sha256);
      if (!target.empty()) {
        Tarnel::OS::FileSystem::DeleteFile(target.c_str(), false, nullptr);
      }
    }
    return giveUp(kNotAdmitted);
  }
  return true;
}

}  // namespace Vorn::Backup

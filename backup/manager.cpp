#include "backup/manager.h"

#include <mutex>

#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

std::string TextOf(const Tarnel::Utils::String& text) {
  return text.text == nullptr ? std::string() : std::string(text.text, text.length);
}

}  // namespace

bool Manager::Init(Host::IHostObject* host, Host::ISettingsProvider* settings) {
  hostObject = host;
  if (hostObject == nullptr) {
    Log(LogPoint::kInitHostObjectNull);
    return false;
  }
  settingsProvider = settings;
  if (settingsProvider == nullptr) {
    Log(LogPoint::kInitSettingsProviderNull);
    return false;
  }

  if (!Tarnel::OS::Path::Init(false)) {
    // The backup directory below cannot be made either; the store falls back
    // as it does when only that fails.
    Log(LogPoint::kInitProductDirectoryNotMade);
  }
  // The joins below fail only when out of memory (a string that could not be
  // made holds no text, and a join onto no text fails). Going on would put the
  // store, or its temporary container, at the wrong place.
  const auto storePathNotMade = [] {
    Log(LogPoint::kInitStorePathNotMade);
    return false;
  };
  Tarnel::Utils::String directory("${P}", false);
  if (!Tarnel::OS::Path::Join(directory, "backup", false)) {
    return storePathNotMade();
  }
  // A second look after a failed creation: the directory may have been made
  // meanwhile by another process, or the first look failed for want of
  // memory; either way it is there to use.
  if (!Tarnel::OS::FileSystem::DirectoryExists(directory.text, false) &&
      !Tarnel::OS::FileSystem::CreateDirectory(directory.text) &&
      !Tarnel::OS::FileSystem::DirectoryExists(directory.text, false) &&
      !Tarnel::OS::Path::RemoveLast(directory, false)) {
    // No backup directory can be had: the backups go to the product directory
    // itself, unless even that path cannot be made.
    return storePathNotMade();
  }
  // Holds in the index belong to the store it was loaded from.
  ResetIndex();
  backupDirectory = TextOf(directory);
  if (store == nullptr || store->Directory() != backupDirectory) {
    SharedStore::Detach(store);
    store = nullptr;
    store = SharedStore::Attach(backupDirectory);
  }
  if (!Tarnel::OS::Path::Join(directory, "tmp", false)) {
    return storePathNotMade();
  }
  tempPath = TextOf(directory);

  backupCount = 0;
  totalSize = 0;
  maxBackupCount = kDefaultMaxBackupCount;
  maxTotalSize = kDefaultMaxTotalSize;
  maxFileSize = kDefaultMaxFileSize;
  workerThreads = 0;
  settingsProvider->GetUInt32(kWorkerThreadsId, &workerThreads, 0, 0);
  settingsProvider->GetUInt32(kMaxBackupCountId, &maxBackupCount, kDefaultMaxBackupCount, 0);
  settingsProvider->GetUInt64(kMaxTotalSizeId, &maxTotalSize, kDefaultMaxTotalSize, 0);
  settingsProvider->GetUInt64(kMaxFileSizeId, &maxFileSize, kDefaultMaxFileSize, 0);
  if (maxFileSize > maxTotalSize) {
    maxFileSize = maxTotalSize;
  }

  exclusions.Initialize(settingsProvider);
  LoadBackups();
  return true;
}

Manager::~Manager() {
  ResetIndex();
  SharedStore::Detach(store);
}

void Manager::ResetIndex() {
  {
    // The containers stay on disk; only this index lets go of them.
    const std::unique_lock<std::mutex> lock = LockStore();
    for (const FileMetadata& record : entries) {
      ReleaseHold(record.sha256);
    }
  }
  entries.clear();
  digests.clear();
  heads.clear();
  backupCount = 0;
  totalSize = 0;
}

}  // namespace Vorn::Backup

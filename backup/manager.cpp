#include "backup/manager.h"

#include <mutex>

#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/string.h"
#include "module/log_point.h"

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

  Tarnel::OS::Path::Init(false);
  Tarnel::Utils::String directory("${P}", false);
  Tarnel::OS::Path::Join(directory, "backup", false);
  if (!Tarnel::OS::FileSystem::DirectoryExists(directory.text, false) &&
      !Tarnel::OS::FileSystem::CreateDirectory(directory.text)) {
    // No backup directory can be had: keep the backups in the product
    // directory itself.
    Tarnel::OS::Path::RemoveLast(directory, false);
  }
  // Holds in the index belong to the store it was loaded from.
  ResetIndex();
  backupDirectory = TextOf(directory);
  if (store == nullptr || store->Directory() != backupDirectory) {
    SharedStore::Detach(store);
    store = nullptr;
    store = SharedStore::Attach(backupDirectory);
  }
  Tarnel::OS::Path::Join(directory, "tmp", false);
  tempPath = TextOf(directory);

  backupCount = 0;
  totalSize = 0;
  maxBackupCount = kDefaultMaxBackupCount;
  maxTotalSize = kDefaultMaxTotalSize;
  maxFileSize = kDefaultMaxFileSize;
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
  backupCount = 0;
  totalSize = 0;
}

}  // namespace Vorn::Backup

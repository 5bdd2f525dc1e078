// Reading and checking a container found in the backup directory.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "backup/buffered_reader.h"
#include "backup/container.h"
#include "backup/load_plan.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

// Whether `text` is exactly `length` lower-case hexadecimal digits.
bool IsLowerHex(const char* text, size_t length) {
  if (std::strlen(text) != length) {
    return false;
  }
  for (const char* c = text; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Manager::IsDigestText(const char* name) { return IsLowerHex(name, 2 * kDigestSize); }

bool Manager::IsTemporaryName(const char* name) {
  const size_t prefixLength = std::strlen(kTemporaryPrefix);
  return std::strcmp(name, "tmp") == 0 ||
         (std::strncmp(name, kTemporaryPrefix, prefixLength) == 0 &&
          IsLowerHex(name + prefixLength, 16));
}

bool Manager::GetFileMetadata(std::string path, FileMetadata& record) {
  LoadCandidate file = ReadCandidate(path, maxFileSize);
  if (file.sound) {
    record = std::move(file.record);
    return true;
  }
  LogProblem(file.problem);
  // Delete the file only when its bytes were read and found wrong and it is
  // the store's own. A file that could not be read may be a good backup behind
  // a passing error; a file of another name is not ours.
  if (file.problem.fault == ReadFault::kDamaged && file.storeName) {
    DeleteDamaged(file.path);
  }
  return false;
}

void Manager::LogProblem(const ReadProblem& problem) {
  if (problem.hasSizes) {
    LogSizes(problem.point, problem.sizes[0], problem.sizes[1]);
  } else {
    Log(problem.point);
  }
}

void Manager::DeleteDamaged(const std::string& path) {
  // Under the shared store's lock: a container that another index of this
  // process holds (a good copy moved over the damaged one since it was read)
  // and a temporary still being written both stay.
  const std::unique_lock<std::mutex> lock = LockStore();
  const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
  if (store != nullptr &&
      (store->writing.count(path) != 0 || (name != nullptr && store->holders.count(name) != 0))) {
    return;
  }
  DeleteLeftover(path.c_str());
}

LoadCandidate ReadCandidate(const std::string& path, uint64_t maxFileSize) {
  LoadCandidate file;
  if (path.empty()) {
    file.problem.point = LogPoint::kReadEmptyPath;
    return file;
  }
  file.path = NormalizeStorePath(path);
  if (file.path.empty()) {
    file.problem.point = LogPoint::kReadEmptyNormalized;
    return file;
  }
  const char* name = Tarnel::OS::Path::GetFileName(file.path.c_str());
  if (name != nullptr) {
    file.name = name;
  }
  file.storeName =
      Manager::IsDigestText(file.name.c_str()) || Manager::IsTemporaryName(file.name.c_str());
  file.sound = Manager::ReadContainer(file.path, maxFileSize, file.record, file.problem);
  return file;
}

bool Manager::ReadContainer(const std::string& path, uint64_t maxFileSize, FileMetadata& record,
                            ReadProblem& problem) {
  Tarnel::OS::File file;
  const auto fail = [&](LogPoint point, ReadFault fault) {
    problem.point = point;
    problem.fault = fault;
    return false;
  };

  const char* fileName = Tarnel::OS::Path::GetFileName(path.c_str());
  const bool named = fileName != nullptr && *fileName != '\0';
  // The size comes from the open file, in the same look that found it a
  // regular file, never from a query by name: a query that fails answers 0,
  // and an empty file is damage, so one passing error would condemn a good
  // container. Why an open failed is asked only then, so that a sound
  // container costs no more than its open, its reads and its close.
  uint64_t size = 0;
  if (!file.OpenReadRegularSized(path.c_str(), &size)) {
    if (!Tarnel::OS::FileSystem::FileExists(path.c_str(), false)) {
      return fail(LogPoint::kReadMissing, ReadFault::kNone);
    }
    return named ? fail(LogPoint::kReadNotOpened, ReadFault::kUnreadable)
                 : fail(LogPoint::kReadNoName, ReadFault::kNone);
  }
  if (!named) {
    return fail(LogPoint::kReadNoName, ReadFault::kNone);
  }
  // Header, strings and content come through one buffer that knows the size
  // and its position, so none of them asks the system again.
  BufferedReader reader(file, size);
  if (size == 0) {
    return fail(LogPoint::kReadEmptyFile, ReadFault::kDamaged);
  }
  // A field that the file is too short to hold is damage; one that could not
  // be read from a file long enough is a read error.
  const auto fieldFault = [&](uint64_t fieldEnd) {
    return size < fieldEnd ? ReadFault::kDamaged : ReadFault::kUnreadable;
  };
  uint32_t magic = 0;
  if (!reader.ReadUInt32(&magic)) {
    return fail(LogPoint::kReadMagicNotRead, fieldFault(4));
  }
  if (magic != kContainerMagic) {
    return fail(LogPoint::kReadWrongMagic, ReadFault::kDamaged);
  }
  uint32_t version = 0;
  if (!reader.ReadUInt32(&version)) {
    return fail(LogPoint::kReadVersionNotRead, fieldFault(8));
  }
  if (version != kContainerVersion) {
    return fail(LogPoint::kReadWrongVersion, ReadFault::kDamaged);
  }
  unsigned char storedDigest[kDigestSize] = {};
  uint32_t count = 0;
  if (!reader.Read(storedDigest, kDigestSize, &count)) {
    return fail(LogPoint::kReadDigestNotRead, ReadFault::kUnreadable);
  }
  if (count < kDigestSize) {
    return fail(LogPoint::kReadDigestShort, fieldFault(kDigestOffset + kDigestSize));
  }
  std::string name;
  std::string originalPath;
  ReadFault fault = ReadFault::kNone;
  if (!ReadString(reader, name, &fault)) {
    return fail(LogPoint::kReadNameNotRead, fault);
  }
  if (!ReadString(reader, originalPath, &fault)) {
    return fail(LogPoint::kReadPathNotRead, fault);
  }
  const uint64_t position = reader.GetCurrentPos();
  if (position == UINT64_MAX || position > size) {
    return fail(LogPoint::kReadNotHashed, ReadFault::kUnreadable);
  }
  const uint64_t contentSize = size - position;
  if (contentSize > maxFileSize) {
    problem.hasSizes = true;
    problem.sizes[0] = contentSize;
    problem.sizes[1] = maxFileSize;
    return fail(LogPoint::kReadTooLarge, ReadFault::kDamaged);
  }
  Tarnel::Hashes::SHA256 hash;
  if (!hash.Init()) {
    return fail(LogPoint::kReadNotHashed, ReadFault::kUnreadable);
  }
  // The first chunk holds the content's head, whose key the index keeps.
  uint64_t headKey = 0;
  bool first = true;
  const bool hashed = CopyStream(&reader, nullptr, [&](unsigned char* chunk, uint32_t length) {
    if (!UnscrambleAndHash(hash, chunk, length)) {
      return false;
    }
    if (first) {
      headKey = HeadKey(contentSize, chunk, std::min<uint32_t>(length, kHeadSize));
      first = false;
    }
    return true;
  });
  if (!hashed || !hash.Final()) {
    return fail(LogPoint::kReadNotHashed, ReadFault::kUnreadable);
  }
  if (std::memcmp(hash.GetDigest(), storedDigest, kDigestSize) != 0) {
    return fail(LogPoint::kReadDigestMismatch, ReadFault::kDamaged);
  }
  record.originalPath = std::move(originalPath);
  record.originalName = std::move(name);
  record.size = contentSize;
  record.sha256 = hash.GetHexDigest(false);
  record.headKey = headKey;
  return true;
}

}  // namespace Vorn::Backup

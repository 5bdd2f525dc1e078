// Reading and checking a container found in the backup directory.
#include <cstring>
#include <mutex>

#include "backup/buffered_reader.h"
#include "backup/container.h"
#include "backup/manager.h"
#include "backup/manager_log.h"
#include "backup/paths.h"
#include "host/tarnel/file.h"
#include "host/tarnel/file_system.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"

namespace Vorn::Backup {

namespace {

using ManagerLog::Failure;

constexpr uint32_t kFunction = 0x22E4F8AC;

constexpr LogPoint kEmptyPath = Failure(kFunction, 0x112BE88C, 124, 0x6BE03EE8);
constexpr LogPoint kEmptyNormalized = Failure(kFunction, 0x112BE88C, 126, 0x014D23CD);
constexpr LogPoint kMissing = Failure(kFunction, 0xC5A59CE0, 127, 0x610C092E);
constexpr LogPoint kNoName = Failure(kFunction, 0x479B9EE0, 130, 0xE69AD6BD);
constexpr LogPoint kEmptyFile = Failure(kFunction, 0x694BDC93, 133, 0xBFD50E61);
constexpr LogPoint kNotOpened = Failure(kFunction, 0x2B43FDB8, 136, 0x5925298C);
constexpr LogPoint kMagicNotRead = Failure(kFunction, 0x500D9D9E, 139, 0xB3998E28);
constexpr LogPoint kWrongMagic = Failure(kFunction, 0x2CF1D6FE, 140, 0xA28C6B50);
constexpr LogPoint kVersionNotRead = Failure(kFunction, 0x59FE67EF, 143, 0xDF53A313);
constexpr LogPoint kWrongVersion = Failure(kFunction, 0x12B4A6E0, 144, 0x4AF99991);
constexpr LogPoint kDigestNotRead = Failure(kFunction, 0xEE5F97AE, 148, 0x00B93575);
constexpr LogPoint kDigestShort = Failure(kFunction, 0xB8086531, 149, 0x00B93575);
constexpr LogPoint kNameNotRead = Failure(kFunction, 0xD49305E6, 152, 0xDA5B30D7);
constexpr LogPoint kPathNotRead = Failure(kFunction, 0xF7EBB7C2, 155, 0x59A9E6FB);
constexpr LogPoint kTooLarge = Failure(kFunction, 0x8354A491, 161, 0x81962683);
constexpr LogPoint kNotHashed = Failure(kFunction, 0x0FFA7791, 167, 0xD6745F2E);
constexpr LogPoint kDigestMismatch = Failure(kFunction, 0x90A72242, 171, 0x14DF593B);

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

bool Manager::IsStoreName(const std::string& path) const {
  if (path == tempPath) {
    return true;
  }
  const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
  return name != nullptr && (IsDigestText(name) || IsTemporaryName(name));
}

bool Manager::GetFileMetadata(std::string path, FileMetadata& record) {
  if (path.empty()) {
    Log(kEmptyPath);
    return false;
  }
  path = NormalizeStorePath(path);
  if (path.empty()) {
    Log(kEmptyNormalized);
    return false;
  }
  ReadProblem problem;
  if (ReadContainer(path, maxFileSize, record, problem)) {
    return true;
  }
  if (problem.hasSizes) {
    LogSizes(problem.point, problem.sizes[0], problem.sizes[1]);
  } else {
    Log(problem.point);
  }
  // Delete the file only when its bytes were read and found wrong and it is
  // the store's own. A file that could not be read may be a good backup behind
  // a passing error; a file of another name is not ours.
  if (problem.fault == ReadFault::kDamaged && IsStoreName(path)) {
    // Under the shared store's lock: a container that another index of this
    // process holds (a good copy moved over the damaged one since it was
    // read) and a temporary still being written both stay.
    const std::unique_lock<std::mutex> lock = LockStore();
    const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
    if (store != nullptr && (store->writing.count(path) != 0 ||
                             (name != nullptr && store->holders.count(name) != 0))) {
      return false;
    }
    Tarnel::OS::FileSystem::DeleteFile(path.c_str(), false, nullptr);
  }
  return false;
}

bool Manager::ReadContainer(const std::string& path, uint64_t maxFileSize, FileMetadata& record,
                            ReadProblem& problem) {
  Tarnel::OS::File file;
  const auto fail = [&](const LogPoint& point, ReadFault fault) {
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
      return fail(kMissing, ReadFault::kNone);
    }
    return named ? fail(kNotOpened, ReadFault::kUnreadable) : fail(kNoName, ReadFault::kNone);
  }
  if (!named) {
    return fail(kNoName, ReadFault::kNone);
  }
  // Header, strings and content come through one buffer that knows the size
  // and its position, so none of them asks the system again.
  BufferedReader reader(file, size);
  if (size == 0) {
    return fail(kEmptyFile, ReadFault::kDamaged);
  }
  // A field that the file is too short to hold is damage; one that could not
  // be read from a file long enough is a read error.
  const auto fieldFault = [&](uint64_t fieldEnd) {
    return size < fieldEnd ? ReadFault::kDamaged : ReadFault::kUnreadable;
  };
  uint32_t magic = 0;
  if (!reader.ReadUInt32(&magic)) {
    return fail(kMagicNotRead, fieldFault(4));
  }
  if (magic != kContainerMagic) {
    return fail(kWrongMagic, ReadFault::kDamaged);
  }
  uint32_t version = 0;
  if (!reader.ReadUInt32(&version)) {
    return fail(kVersionNotRead, fieldFault(8));
  }
  if (version != kContainerVersion) {
    return fail(kWrongVersion, ReadFault::kDamaged);
  }
  unsigned char storedDigest[kDigestSize] = {};
  uint32_t count = 0;
  if (!reader.Read(storedDigest, kDigestSize, &count)) {
    return fail(kDigestNotRead, ReadFault::kUnreadable);
  }
  if (count < kDigestSize) {
    return fail(kDigestShort, fieldFault(kDigestOffset + kDigestSize));
  }
  std::string name;
  std::string originalPath;
  ReadFault fault = ReadFault::kNone;
  if (!ReadString(reader, name, &fault)) {
    return fail(kNameNotRead, fault);
  }
  if (!ReadString(reader, originalPath, &fault)) {
    return fail(kPathNotRead, fault);
  }
  const uint64_t position = reader.GetCurrentPos();
  if (position == UINT64_MAX || position > size) {
    return fail(kNotHashed, ReadFault::kUnreadable);
  }
  const uint64_t contentSize = size - position;
  if (contentSize > maxFileSize) {
    problem.hasSizes = true;
    problem.sizes[0] = contentSize;
    problem.sizes[1] = maxFileSize;
    return fail(kTooLarge, ReadFault::kDamaged);
  }
  Tarnel::Hashes::SHA256 hash;
  if (!hash.Init()) {
    return fail(kNotHashed, ReadFault::kUnreadable);
  }
  const bool hashed = CopyStream(&reader, nullptr, [&hash](unsigned char* chunk, uint32_t length) {
    ScrambleBytes(chunk, length);
    hash.Update(chunk, length);
  });
  if (!hashed || !hash.Final()) {
    return fail(kNotHashed, ReadFault::kUnreadable);
  }
  if (std::memcmp(hash.GetDigest(), storedDigest, kDigestSize) != 0) {
    return fail(kDigestMismatch, ReadFault::kDamaged);
  }
  record.originalPath = std::move(originalPath);
  record.originalName = std::move(name);
  record.size = contentSize;
  record.sha256 = hash.GetHexDigest(false);
  return true;
}

}  // namespace Vorn::Backup

/*
 * Reads a file once to get both its hash and its content profile, and stamps store containers so
 * that two moments can be compared. A caller takes StampOf before an event and hands the result to
 * FoundHeld after it, which stamps the same digest again. No state is kept between calls.
 */
#include "tools/vorn-host/operations/store_files.h"

#include "backup/paths.h"
#include "host/tarnel/sha256.h"

namespace Vorn::HostTool {

FileDigest DigestOfFile(const std::string& path) {
  FileDigest result;
  Tarnel::Hashes::SHA256 hash;
  if (!hash.Init()) {
    result.error = "the hash could not be started";
    return result;
  }
  bool hashed = true;
  uint64_t size = 0;
  ProfileBuilder profile;
  if (!ReadFileChunks(
          path,
          [&hash, &hashed, &size, &profile](const char* data, size_t length) {
            size += length;
            profile.Add(data, length);
            hashed = hash.Update(data, length);
            return hashed;
          },
          result.missing, result.error)) {
    return result;
  }
  // A failed Update is caught here even when the read itself reported success, so ok is never set
  // for a partly fed hash.
  if (!hashed || !hash.Final()) {
    result.error = "the hash could not be made";
    return result;
  }
  result.digest = hash.GetHexDigest(false);
  result.profile = profile.Finish(size);
  result.ok = true;
  return result;
}

ContainerStamp StampOf(const std::string& backupDirectory, const std::string& digest) {
  ContainerStamp stamp;
  stamp.exists =
      !digest.empty() && ReadFileStamp(Backup::JoinPath(backupDirectory, digest), stamp.file);
  return stamp;
}

bool FoundHeld(const std::string& backupDirectory, const ContainerStamp& before,
               const std::string& digest) {
  if (!before.exists || digest.empty()) {
    return false;
  }
  const ContainerStamp after = StampOf(backupDirectory, digest);
  // Both parts of the change time count: 100 s and 5 ns before, 100 s and 9 ns after, gives false.
  return after.exists && after.file.SameFile(before.file) &&
         after.file.changedSeconds == before.file.changedSeconds &&
         after.file.changedNanoseconds == before.file.changedNanoseconds;
}

}  // namespace Vorn::HostTool

#pragma once

#include <string>

#include "tools/vorn-host/detect/content_profile.h"
#include "tools/vorn-host/platform/host_platform.h"

// What the host reads itself of the files it hands the module and of the
// store's containers, to tell what came of an event.
namespace Vorn::HostTool {

// The SHA-256 of a file as the host read it.
struct FileDigest {
  bool ok = false;
  bool missing = false;  // when not ok: there was no such file
  std::string digest;    // when ok: the core library's hex text
  ContentProfile profile;  // when ok: what the content looks like, from the same read
  std::string error;     // when not ok: the system's reason
};

FileDigest DigestOfFile(const std::string& path);

// The identity of the container of one digest: whether it exists, and which
// file it is and when its status last changed. A content evicted and backed up
// again gets a new container, so comparing stamps from before and after an
// event tells whether the event found the content held already.
struct ContainerStamp {
  bool exists = false;
  FileStamp file;
};

// The stamp of the container of `digest` in `backupDirectory`; not existing
// for an empty digest.
ContainerStamp StampOf(const std::string& backupDirectory, const std::string& digest);

// Whether the container of `digest`, stamped `before` an event, is still the
// same file after it: the event found the content held already. False when
// there was no container before, or it was evicted and stored anew.
bool FoundHeld(const std::string& backupDirectory, const ContainerStamp& before,
               const std::string& digest);

}  // namespace Vorn::HostTool

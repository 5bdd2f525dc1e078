// Directory's contract, once for every platform: the argument checks and the
// fault control's admissions. The system calls are core/<platform>/file.cpp's
// (core/file_backend.h), the removal of stale temporaries
// core/<platform>/file_system.cpp's (core/file_internal.h).
#include "host/tarnel/directory.h"

#include <string>

#include "core/drawn_file.h"
#include "core/fault_injection.h"
#include "core/file_backend.h"
#include "core/file_internal.h"
#include "core/platform.h"
#include "host/tarnel/file.h"

namespace Tarnel::OS {

namespace {

using Fault::Admit;
using FileBackend::kNoHandle;

// A name of one entry of the folder: no separator, no "." or "..", so that no
// call reaches beyond the folder held.
bool IsEntryName(const char* name) {
  if (name == nullptr || *name == '\0') {
    return false;
  }
  const std::string text(name);
  for (const char c : text) {
    if (Platform::IsSeparator(c)) {
      return false;
    }
  }
  return text != "." && text != "..";
}

}  // namespace

Directory::Directory() : handle(kNoHandle) {}

Directory::~Directory() { Close(); }

bool Directory::Open(const char* path) {
  Close();
  try {
    return Admit(Testing::kOpen) && FileBackend::OpenDirectory(path, true, handle);
  } catch (...) {
    return false;
  }
}

bool Directory::IsOpen() const { return handle != kNoHandle; }

void Directory::Close() {
  if (IsOpen()) {
    FileBackend::Close(handle);
    handle = kNoHandle;
  }
}

bool Directory::CreateUnique(const char* prefix, File& file, Utils::String& name) {
  file.Close();
  try {
    return IsOpen() && prefix != nullptr && Admit(Testing::kOpen) &&
           DrawnFile::Create(handle, std::string(), prefix, file.handle, name);
  } catch (...) {
    return false;
  }
}

bool Directory::CreateAnonymous(File& file) {
  file.Close();
  try {
    // As File::CreateAnonymous: where the platform has no such files, nothing
    // is counted.
    return IsOpen() && FileBackend::kAnonymousFiles && Admit(Testing::kAnonymousFile) &&
           Admit(Testing::kOpen) && FileBackend::CreateAnonymous(handle, file.handle);
  } catch (...) {
    return false;
  }
}

bool Directory::LinkUnique(File& file, const char* prefix, Utils::String& name) {
  try {
    return IsOpen() && file.IsOpen() && prefix != nullptr && file.Flush() &&
           Admit(Testing::kMove) &&
           DrawnFile::Link(file.handle, handle, std::string(), prefix, name);
  } catch (...) {
    return false;
  }
}

bool Directory::MoveFile(const char* from, const char* to) {
  try {
    if (!IsOpen() || !IsEntryName(from) || !IsEntryName(to) || !Admit(Testing::kMove) ||
        !FileBackend::Rename(handle, from, to)) {
      return false;
    }
    return FileInternal::SyncHeldDirectory(handle);
  } catch (...) {
    return false;
  }
}

bool Directory::DeleteFile(const char* name) {
  try {
    return IsOpen() && IsEntryName(name) && Admit(Testing::kDelete) &&
           FileBackend::Unlink(handle, name);
  } catch (...) {
    return false;
  }
}

bool Directory::FileExists(const char* name) {
  try {
    return IsOpen() && IsEntryName(name) && Admit(Testing::kStat) &&
           FileBackend::IsRegularAt(handle, name);
  } catch (...) {
    return false;
  }
}

void Directory::RemoveOwnTemporaries(const char* prefix, uint64_t minimumAgeSeconds) {
  try {
    if (IsOpen() && prefix != nullptr && Admit(Testing::kEnumerate)) {
      FileInternal::RemoveStaleOwnFiles(handle, prefix, minimumAgeSeconds);
    }
  } catch (...) {
  }
}

}  // namespace Tarnel::OS

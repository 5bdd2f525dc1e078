#include "host/tarnel/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fault_injection.h"
#include "core/path_internal.h"

namespace Tarnel::OS {

namespace {

using Testing::FileOperation;

int Descriptor(int64_t handle) { return static_cast<int>(handle); }

// Applies an injected fault to a transfer of `length` bytes: false when the
// call is to fail, otherwise `length` shortened as the fault asks.
bool AdmitTransfer(FileOperation operation, uint32_t& length) {
  switch (Fault::Check(operation)) {
    case Fault::Outcome::kFail:
      errno = EIO;
      return false;
    case Fault::Outcome::kShort:
      length = Fault::Shortened(length);
      return true;
    case Fault::Outcome::kProceed:
      break;
  }
  return true;
}

bool Admit(FileOperation operation) {
  if (Fault::Check(operation) != Fault::Outcome::kProceed) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Writes smaller than half of this are gathered and handed on together: the
// content of a container starts at an odd offset, and many small writes that
// straddle pages cost the file system far more than a few large ones.
constexpr uint32_t kGatherSize = 256 * 1024;

enum class Transfer { kDone, kDeviceFull, kFailed };

// Writes `length` bytes at the descriptor's position; `done` counts those
// written.
Transfer WriteFully(int descriptor, const unsigned char* bytes, uint32_t length, uint32_t& done) {
  done = 0;
  while (done < length) {
    const ssize_t put = write(descriptor, bytes + done, length - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Transfer::kFailed;
    }
    if (put == 0) {
      return Transfer::kDeviceFull;
    }
    done += static_cast<uint32_t>(put);
  }
  return Transfer::kDone;
}

}  // namespace

File::File() : handle(-1), pending(nullptr), pendingSize(0), pendingFailed(false) {}

bool File::Drain() {
  if (pendingSize == 0) {
    return true;
  }
  uint32_t done = 0;
  const bool ok = Admit(Testing::kGatheredWrite) &&
                  WriteFully(Descriptor(handle), pending, pendingSize, done) == Transfer::kDone;
  pendingSize = 0;
  if (!ok) {
    pendingFailed = true;
  }
  return ok;
}

File::~File() { Close(); }

bool File::Create(const char* path, bool append) {
  Close();
  try {
    if (!Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(path);
    if (resolved.empty()) {
      return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int descriptor;
    do {
      descriptor = open(resolved.c_str(), flags, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
      return false;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
      close(descriptor);
      return false;
    }
    handle = descriptor;
    return true;
  } catch (...) {
    return false;
  }
}

bool File::OpenRead(const char* path) {
  Close();
  try {
    if (!Admit(Testing::kOpen)) {
      return false;
    }
    const std::string resolved = PathInternal::Resolve(path);
    if (resolved.empty()) {
      return false;
    }
    int descriptor;
    do {
      descriptor = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
      return false;
    }
    handle = descriptor;
    return true;
  } catch (...) {
    return false;
  }
}

bool File::IsOpen() const { return handle >= 0; }

bool File::Read(void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || buffer == nullptr || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kRead, length) || !Drain()) {
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t got = read(Descriptor(handle), bytes + done, length - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      *count = done;
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += static_cast<uint32_t>(got);
  }
  *count = done;
  return true;
}

bool File::Write(const void* data, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || (data == nullptr && length != 0) || count == nullptr) {
    return false;
  }
  if (!AdmitTransfer(Testing::kWrite, length)) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length < kGatherSize / 2) {
    if (pending == nullptr) {
      pending = static_cast<unsigned char*>(std::malloc(kGatherSize));
    }
    if (pending != nullptr) {
      if (pendingSize + length > kGatherSize && !Drain()) {
        return false;
      }
      std::memcpy(pending + pendingSize, bytes, length);
      pendingSize += length;
      *count = length;
      return true;
    }
  }
  if (!Drain()) {
    return false;
  }
  uint32_t done = 0;
  const Transfer transfer = WriteFully(Descriptor(handle), bytes, length, done);
  *count = done;
  return transfer != Transfer::kFailed;
}

bool File::Flush() {
  if (!IsOpen() || !Admit(Testing::kFlush)) {
    return false;
  }
  if (!Drain() || pendingFailed) {
    return false;
  }
  int result;
  do {
    result = fdatasync(Descriptor(handle));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool File::GetSize(uint64_t* size) {
  if (!IsOpen() || size == nullptr || !Admit(Testing::kSize)) {
    return false;
  }
  struct stat status {};
  if (!Drain() || fstat(Descriptor(handle), &status) != 0) {
    return false;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

uint64_t File::GetCurrentPos() {
  if (!IsOpen() || !Admit(Testing::kSeek)) {
    return UINT64_MAX;
  }
  const off_t position = lseek(Descriptor(handle), 0, SEEK_CUR);
  return position < 0 ? UINT64_MAX : static_cast<uint64_t>(position) + pendingSize;
}

bool File::SetCurrentPos(uint64_t position) {
  if (!IsOpen() || position > static_cast<uint64_t>(INT64_MAX) || !Admit(Testing::kSeek)) {
    return false;
  }
  return Drain() && lseek(Descriptor(handle), static_cast<off_t>(position), SEEK_SET) >= 0;
}

void File::Close() {
  if (handle >= 0) {
    // Gathered bytes are handed on even without a Flush; whether they made it
    // is known only to a caller that flushed.
    Drain();
    // The descriptor is released even when close reports an error, so it is
    // not retried; durability comes from Flush, not from close.
    close(Descriptor(handle));
    handle = -1;
  }
  std::free(pending);
  pending = nullptr;
  pendingSize = 0;
  pendingFailed = false;
}

uint64_t File::GetFileSize(const char* path) {
  try {
    if (!Admit(Testing::kSize)) {
      return 0;
    }
    const std::string resolved = PathInternal::Resolve(path);
    struct stat status {};
    if (resolved.empty() || stat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return 0;
    }
    return static_cast<uint64_t>(status.st_size);
  } catch (...) {
    return 0;
  }
}

}  // namespace Tarnel::OS

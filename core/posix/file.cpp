#include "host/tarnel/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

File::File() : handle(-1) {}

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
  if (!AdmitTransfer(Testing::kRead, length)) {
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
  uint32_t done = 0;
  while (done < length) {
    const ssize_t put = write(Descriptor(handle), bytes + done, length - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      *count = done;
      return false;
    }
    if (put == 0) {
      break;  // the device takes no more
    }
    done += static_cast<uint32_t>(put);
  }
  *count = done;
  return true;
}

bool File::Flush() {
  if (!IsOpen() || !Admit(Testing::kFlush)) {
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
  if (fstat(Descriptor(handle), &status) != 0) {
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
  return position < 0 ? UINT64_MAX : static_cast<uint64_t>(position);
}

bool File::SetCurrentPos(uint64_t position) {
  if (!IsOpen() || position > static_cast<uint64_t>(INT64_MAX) || !Admit(Testing::kSeek)) {
    return false;
  }
  return lseek(Descriptor(handle), static_cast<off_t>(position), SEEK_SET) >= 0;
}

void File::Close() {
  if (handle >= 0) {
    // The descriptor is released even when close reports an error, so it is
    // not retried; durability comes from Flush, not from close.
    close(Descriptor(handle));
    handle = -1;
  }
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

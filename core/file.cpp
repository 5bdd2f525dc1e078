#include "host/tarnel/file.h"

namespace Tarnel::OS {

bool IFile::WriteUInt32(uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                  static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24)};
  uint32_t written = 0;
  return Write(bytes, sizeof bytes, &written) && written == sizeof bytes;
}

bool IFile::ReadUInt32(uint32_t* value) {
  unsigned char bytes[4] = {};
  uint32_t count = 0;
  if (value == nullptr || !Read(bytes, sizeof bytes, &count) || count != sizeof bytes) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool IFile::WriteBuffer(uint64_t offset, const void* data, uint32_t length, uint32_t* written) {
  uint32_t done = 0;
  if (written != nullptr) {
    *written = 0;
  }
  const uint64_t before = GetCurrentPos();
  if (before == UINT64_MAX || !SetCurrentPos(offset)) {
    return false;
  }
  const bool wrote = Write(data, length, &done);
  const bool returned = SetCurrentPos(before);
  if (written != nullptr) {
    *written = done;
  }
  return wrote && done == length && returned;
}

}  // namespace Tarnel::OS

#pragma once

#include <cstdint>
#include <memory>

#include "host/tarnel/file.h"

namespace Vorn::Backup {

// Reads an open file front to back through one buffer, keeping the file's
// size and its own position in memory: the small reads of a container's header
// become one read of the file, and a size or position query costs no call of
// the system. A read of at least the buffer's size, once the buffer is spent,
// goes straight into the caller's memory.
//
// The size is the one given at construction; the reader never reads beyond
// it. A read of the file that comes back short ends the file there, as a short
// read of the file itself would. Write, Flush and the other writing calls fail.
class BufferedReader final : public Tarnel::OS::IFile {
 public:
  // Bytes read ahead at most; a smaller file gets a buffer of its own size.
  static constexpr uint32_t kCapacity = 64 * 1024;

  // Reads `source`, open and positioned at its start, which holds `sourceSize`
  // bytes.
  BufferedReader(Tarnel::OS::File& source, uint64_t sourceSize);
  ~BufferedReader() = default;

  bool IsOpen() const override;
  bool Read(void* buffer, uint32_t length, uint32_t* count) override;
  bool Write(const void* data, uint32_t length, uint32_t* count) override;
  bool Flush() override;
  bool GetSize(uint64_t* size) override;
  uint64_t GetCurrentPos() override;
  bool SetCurrentPos(uint64_t position) override;
  void Close() override;
  bool HandToSystem() override;
  bool StartWriteBack(uint64_t offset, uint64_t length) override;

 private:
  // Reads up to `length` bytes of the file at `filePosition` into `into`; the
  // count read, which ends the file when short.
  bool ReadFile(unsigned char* into, uint64_t length, uint64_t* count);

  Tarnel::OS::File& file;
  uint64_t size;          // the file's size, as given
  uint64_t end;           // where reading stops: `size`, or where a read came back short
  uint64_t filePosition;  // where the file's own position stands
  uint64_t position;      // the reader's position, which callers see
  uint32_t capacity;      // bytes of `buffer`
  std::unique_ptr<unsigned char[]> buffer;  // null until the first read that needs it
  uint64_t bufferStart = 0;                 // the file offset of buffer[0]
  uint32_t bufferLength = 0;                // valid bytes in `buffer`
};

}  // namespace Vorn::Backup

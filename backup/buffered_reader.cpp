/*
 * Serves reads from a block of the file held in memory and fetches more only when the reader's
 * position lies outside that block. Read loops over three cases: copy what the buffer holds, stop
 * at the end, or call ReadFile. Seeks move only the reader's position; ReadFile brings the file's
 * own into line.
 */
#include "backup/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace Vorn::Backup {

BufferedReader::BufferedReader(Tarnel::OS::File& source, uint64_t sourceSize)
    : file(source),
      size(sourceSize),
      end(sourceSize),
      filePosition(0),
      position(0),
      capacity(static_cast<uint32_t>(std::min<uint64_t>(sourceSize, kCapacity))) {}

bool BufferedReader::IsOpen() const { return file.IsOpen(); }

bool BufferedReader::ReadFile(unsigned char* into, uint64_t length, uint64_t* count) {
  *count = 0;
  if (filePosition != position) {
    if (!file.SetCurrentPos(position)) {
      return false;
    }
    filePosition = position;
  }
  uint32_t got = 0;
  // The cast loses nothing: Read passes at most a uint32_t count or the capacity.
  const bool read = file.Read(into, static_cast<uint32_t>(length), &got);
  filePosition += got;
  *count = got;
  // A short read lowers the end for good; seeking back does not raise it. A failed read leaves it
  // alone, so a retry can go on.
  if (read && got < length) {
    end = filePosition;
  }
  return read;
}

bool BufferedReader::Read(void* into, uint32_t length, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (!IsOpen() || into == nullptr || count == nullptr) {
    return false;
  }
  auto* out = static_cast<unsigned char*>(into);
  uint32_t done = 0;
  while (done < length) {
    if (position >= bufferStart && position < bufferStart + bufferLength) {
      const auto held = static_cast<uint32_t>(
          std::min<uint64_t>(length - done, bufferStart + bufferLength - position));
      std::memcpy(out + done, buffer.get() + (position - bufferStart), held);
      done += held;
      position += held;
      continue;
    }
    // Reaching the end is no failure: Read returns true with a smaller count, zero included, so
    // callers must compare it with the length.
    if (position >= end) {
      break;
    }
    const uint32_t wanted = length - done;
    uint64_t got = 0;
    bool read;
    if (wanted >= capacity) {
      read = ReadFile(out + done, std::min<uint64_t>(wanted, end - position), &got);
      done += static_cast<uint32_t>(got);
      position += got;
    } else {
      // A refill leaves the position alone; the next turn copies from the buffer. With 100,000
      // bytes read in small pieces, the first fill takes 65,536 and the second 34,464.
      if (buffer == nullptr) {
        buffer = std::make_unique<unsigned char[]>(capacity);
      }
      bufferStart = position;
      bufferLength = 0;
      read = ReadFile(buffer.get(), std::min<uint64_t>(capacity, end - position), &got);
      bufferLength = static_cast<uint32_t>(got);
    }
    if (!read) {
      *count = done;
      return false;
    }
  }
  *count = done;
  return true;
}

bool BufferedReader::Write(const void*, uint32_t, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  return false;
}

bool BufferedReader::Flush() { return false; }

bool BufferedReader::GetSize(uint64_t* result) {
  if (!IsOpen() || result == nullptr) {
    return false;
  }
  *result = size;
  return true;
}

// UINT64_MAX stands for a closed file, which ReadString and CopyStream test for.
uint64_t BufferedReader::GetCurrentPos() { return IsOpen() ? position : UINT64_MAX; }

bool BufferedReader::SetCurrentPos(uint64_t target) {
  if (!IsOpen()) {
    return false;
  }
  position = target;  // the file follows at the next read that needs it
  return true;
}

void BufferedReader::Close() {
  file.Close();
  buffer.reset();
  bufferLength = 0;
}

bool BufferedReader::HandToSystem() { return false; }

bool BufferedReader::StartWriteBack(uint64_t, uint64_t) { return false; }

}  // namespace Vorn::Backup

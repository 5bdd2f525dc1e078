#include "backup/container.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "module/log_point.h"

namespace Vorn::Backup {

namespace {

bool Fail(LogPoint point) {
  Log(point);
  return false;
}

bool FailRead(LogPoint point, ReadFault* fault, ReadFault kind) {
  if (fault != nullptr) {
    *fault = kind;
  }
  return Fail(point);
}

// The points of one piece of the copy: the full chunks or the tail.
struct CopyPoints {
  LogPoint notRead;
  LogPoint readShort;
  LogPoint notWritten;
  LogPoint writtenShort;
};

constexpr CopyPoints kChunkPoints{LogPoint::kCopyChunkNotRead, LogPoint::kCopyChunkShort,
                                  LogPoint::kCopyChunkNotWritten, LogPoint::kCopyChunkWrittenShort};
constexpr CopyPoints kTailPoints{LogPoint::kCopyTailNotRead, LogPoint::kCopyTailShort,
                                 LogPoint::kCopyTailNotWritten, LogPoint::kCopyTailWrittenShort};

bool CopyPiece(Tarnel::OS::IFile& source, Tarnel::OS::IFile* destination,
               const ChunkCallback& callback, unsigned char* buffer, uint32_t length,
               const CopyPoints& points) {
  uint32_t count = 0;
  if (!source.Read(buffer, length, &count)) {
    return Fail(points.notRead);
  }
  if (count < length) {
    return Fail(points.readShort);
  }
  if (!callback(buffer, length)) {
    return false;
  }
  if (destination != nullptr) {
    if (!destination->Write(buffer, length, &count)) {
      return Fail(points.notWritten);
    }
    if (count < length) {
      return Fail(points.writtenShort);
    }
  }
  return true;
}

}  // namespace

void ScrambleBytes(unsigned char* buffer, size_t length) {
  // Eight bytes at a time: every container's content passes through here.
  constexpr uint64_t kWide = 0x0101010101010101ull * kScrambleConstant;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, buffer + i, sizeof word);
    word ^= kWide;
    std::memcpy(buffer + i, &word, sizeof word);
  }
  for (; i < length; ++i) {
    buffer[i] ^= kScrambleConstant;
  }
}

uint64_t HeadKey(uint64_t size, const unsigned char* head, size_t length) {
  const std::string_view bytes(reinterpret_cast<const char*>(head), length);
  return std::hash<std::string_view>{}(bytes) ^ (size * 0x9E3779B97F4A7C15ull);
}

bool HashAndScramble(Tarnel::Hashes::SHA256& hash, unsigned char* chunk, uint32_t length) {
  for (uint32_t done = 0; done < length; done += kPieceSize) {
    const uint32_t piece = std::min(kPieceSize, length - done);
    if (!hash.Update(chunk + done, piece)) {
      return false;
    }
    ScrambleBytes(chunk + done, piece);
  }
  return true;
}

bool UnscrambleAndHash(Tarnel::Hashes::SHA256& hash, unsigned char* chunk, uint32_t length) {
  for (uint32_t done = 0; done < length; done += kPieceSize) {
    const uint32_t piece = std::min(kPieceSize, length - done);
    ScrambleBytes(chunk + done, piece);
    if (!hash.Update(chunk + done, piece)) {
      return false;
    }
  }
  return true;
}

bool WriteString(Tarnel::OS::IFile& file, const std::string& text) {
  if (!file.IsOpen()) {
    return Fail(LogPoint::kWriteStringNotOpen);
  }
  if (text.size() > kMaxStringField) {
    return Fail(LogPoint::kWriteStringNoLength);
  }
  const auto length = static_cast<uint32_t>(text.size());
  if (!file.WriteUInt32(length)) {
    return Fail(LogPoint::kWriteStringNoLength);
  }
  if (length == 0) {
    return true;
  }
  std::vector<unsigned char> bytes(text.begin(), text.begin() + length);
  ScrambleBytes(bytes.data(), bytes.size());
  uint32_t written = 0;
  if (!file.Write(bytes.data(), length, &written)) {
    return Fail(LogPoint::kWriteStringNoBytes);
  }
  if (written < length) {
    return Fail(LogPoint::kWriteStringShort);
  }
  return true;
}

bool ReadString(Tarnel::OS::IFile& file, std::string& text, ReadFault* fault) {
  text.clear();
  if (fault != nullptr) {
    *fault = ReadFault::kNone;
  }
  if (!file.IsOpen()) {
    return FailRead(LogPoint::kReadStringNotOpen, fault, ReadFault::kUnreadable);
  }
  uint64_t size = 0;
  const uint64_t position = file.GetCurrentPos();
  if (position == UINT64_MAX || !file.GetSize(&size) || position > size) {
    return FailRead(LogPoint::kReadStringNoLength, fault, ReadFault::kUnreadable);
  }
  if (size - position < 4) {
    return FailRead(LogPoint::kReadStringNoLength, fault, ReadFault::kDamaged);
  }
  uint32_t length = 0;
  if (!file.ReadUInt32(&length)) {
    return FailRead(LogPoint::kReadStringNoLength, fault, ReadFault::kUnreadable);
  }
  if (length == 0) {
    return true;
  }
  // A damaged length field must not make the reader allocate what the file
  // cannot hold, nor more than any true field needs.
  if (length > kMaxStringField || length > size - position - 4) {
    return FailRead(LogPoint::kReadStringShort, fault, ReadFault::kDamaged);
  }
  // Read straight into the text, which a short field holds without a block of
  // its own, then cut at the first NUL.
  text.resize(length);
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  uint32_t count = 0;
  if (!file.Read(bytes, length, &count)) {
    text.clear();
    return FailRead(LogPoint::kReadStringNoBytes, fault, ReadFault::kUnreadable);
  }
  if (count < length) {
    text.clear();
    return FailRead(LogPoint::kReadStringShort, fault, ReadFault::kUnreadable);
  }
  ScrambleBytes(bytes, length);
  text.resize(std::strlen(text.c_str()));
  return true;
}

bool CopyStream(Tarnel::OS::IFile* source, Tarnel::OS::IFile* destination, ChunkCallback callback,
                uint64_t* copied, CopyFinish finish) {
  // Taken over here so that it is released on every path out.
  const ChunkCallback onChunk = std::move(callback);
  if (copied != nullptr) {
    *copied = 0;
  }
  if (source == nullptr || !source->IsOpen()) {
    return Fail(LogPoint::kCopyNoSource);
  }
  if (destination != nullptr && !destination->IsOpen()) {
    return Fail(LogPoint::kCopyNoDestination);
  }
  uint64_t end = 0;
  const uint64_t start = source->GetCurrentPos();
  if (start == UINT64_MAX || !source->GetSize(&end) || start > end) {
    return Fail(LogPoint::kCopyChunkNotRead);
  }
  const uint64_t remaining = end - start;
  // Left as it comes: every byte is read into it before it is used.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(
      static_cast<size_t>(std::min<uint64_t>(remaining, kChunkSize)));
  // With kWriteBack the device starts on each full chunk as soon as it is
  // written, so that the final sync of the caller waits only for the tail.
  const uint64_t written = destination != nullptr && finish == CopyFinish::kWriteBack
                               ? destination->GetCurrentPos()
                               : UINT64_MAX;
  for (uint64_t chunk = 0; chunk < remaining / kChunkSize; ++chunk) {
    if (!CopyPiece(*source, destination, onChunk, buffer.get(), kChunkSize, kChunkPoints)) {
      return false;
    }
    // False when the destination refused the bytes gathered so far: they are
    // lost, so the copy cannot succeed.
    if (written != UINT64_MAX &&
        !destination->StartWriteBack(written + chunk * kChunkSize, kChunkSize)) {
      return Fail(LogPoint::kCopyChunkNotWritten);
    }
  }
  const auto tail = static_cast<uint32_t>(remaining % kChunkSize);
  if (tail != 0 && !CopyPiece(*source, destination, onChunk, buffer.get(), tail, kTailPoints)) {
    return false;
  }
  if (destination != nullptr &&
      !(finish == CopyFinish::kDurable ? destination->Flush() : destination->HandToSystem())) {
    return Fail(LogPoint::kCopyNotFlushed);
  }
  if (copied != nullptr) {
    *copied = remaining;
  }
  return true;
}

}  // namespace Vorn::Backup

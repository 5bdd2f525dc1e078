#include "backup/container.h"

#include <cstring>
#include <memory>
#include <vector>

#include "module/log_point.h"

namespace Vorn::Backup {

namespace {

constexpr uint32_t kFileId = 0x82E96A3A;
constexpr uint32_t kReadStringFunction = 0x87A62738;
constexpr uint32_t kWriteStringFunction = 0x2B19D97D;
constexpr uint32_t kCopyStreamFunction = 0x295C5A9E;

constexpr LogPoint kReadNotOpen{kLogFailure, kFileId, kReadStringFunction, 0xC00848EE, 45,
                                0x7ADCF5D4};
constexpr LogPoint kReadNoLength{kLogFailure, kFileId, kReadStringFunction, 0xDCF396AF, 47,
                                 0xF73CEC40};
constexpr LogPoint kReadNoBytes{kLogFailure, kFileId, kReadStringFunction, 0x6338E998, 53,
                                0x59B80DE4};
constexpr LogPoint kReadShort{kLogFailure, kFileId, kReadStringFunction, 0x3B91B60F, 54,
                              0xCC8B263A};
constexpr LogPoint kWriteNotOpen{kLogFailure, kFileId, kWriteStringFunction, 0xC00848EE, 65,
                                 0x7ADCF5D4};
constexpr LogPoint kWriteNoLength{kLogFailure, kFileId, kWriteStringFunction, 0x7BC800D9, 66,
                                  0x60367235};
constexpr LogPoint kWriteNoBytes{kLogFailure, kFileId, kWriteStringFunction, 0x1240BEF2, 74,
                                 0xF4082887};
constexpr LogPoint kWriteShort{kLogFailure, kFileId, kWriteStringFunction, 0x8A9C5F48, 75,
                               0x020F25D3};
constexpr LogPoint kCopyNoSource{kLogFailure, kFileId, kCopyStreamFunction, 0x54136B29, 6,
                                 0x2F5DB1D7};
constexpr LogPoint kCopyNoDestination{kLogFailure, kFileId, kCopyStreamFunction, 0xBE71590D, 7,
                                      0x35807D6B};
constexpr LogPoint kCopyChunkNotRead{kLogFailure, kFileId, kCopyStreamFunction, 0x8D4D5948, 15,
                                     0x996F62AD};
constexpr LogPoint kCopyChunkShort{kLogFailure, kFileId, kCopyStreamFunction, 0x6BA933CF, 16,
                                   0xB073A17F};
constexpr LogPoint kCopyChunkNotWritten{kLogFailure, kFileId, kCopyStreamFunction, 0x32C63723,
                                        20, 0x87F1DFB7};
constexpr LogPoint kCopyChunkWrittenShort{kLogFailure, kFileId, kCopyStreamFunction, 0xC83DB3C4,
                                          21, 0x121C7B8B};
constexpr LogPoint kCopyTailNotRead{kLogFailure, kFileId, kCopyStreamFunction, 0x40EE7912, 26,
                                    0x996F62AD};
constexpr LogPoint kCopyTailShort{kLogFailure, kFileId, kCopyStreamFunction, 0x6177ADA9, 27,
                                  0xB073A17F};
constexpr LogPoint kCopyTailNotWritten{kLogFailure, kFileId, kCopyStreamFunction, 0x987C27D9, 31,
                                       0x87F1DFB7};
constexpr LogPoint kCopyTailWrittenShort{kLogFailure, kFileId, kCopyStreamFunction, 0x3EE93D96,
                                         32, 0x121C7B8B};
constexpr LogPoint kCopyNotFlushed{kLogFailure, kFileId, kCopyStreamFunction, 0xF310E97F, 37,
                                   0x1963ECA3};

bool Fail(const LogPoint& point) {
  Log(point);
  return false;
}

bool FailRead(const LogPoint& point, ReadFault* fault, ReadFault kind) {
  if (fault != nullptr) {
    *fault = kind;
  }
  return Fail(point);
}

// The points of one piece of the copy: the full chunks or the tail.
struct CopyPoints {
  const LogPoint& notRead;
  const LogPoint& readShort;
  const LogPoint& notWritten;
  const LogPoint& writtenShort;
};

constexpr CopyPoints kChunkPoints{kCopyChunkNotRead, kCopyChunkShort, kCopyChunkNotWritten,
                                  kCopyChunkWrittenShort};
constexpr CopyPoints kTailPoints{kCopyTailNotRead, kCopyTailShort, kCopyTailNotWritten,
                                 kCopyTailWrittenShort};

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
  callback(buffer, length);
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

bool WriteString(Tarnel::OS::IFile& file, const std::string& text) {
  if (!file.IsOpen()) {
    return Fail(kWriteNotOpen);
  }
  if (text.size() > kMaxStringField) {
    return Fail(kWriteNoLength);
  }
  const auto length = static_cast<uint32_t>(text.size());
  if (!file.WriteUInt32(length)) {
    return Fail(kWriteNoLength);
  }
  if (length == 0) {
    return true;
  }
  std::vector<unsigned char> bytes(text.begin(), text.begin() + length);
  ScrambleBytes(bytes.data(), bytes.size());
  uint32_t written = 0;
  if (!file.Write(bytes.data(), length, &written)) {
    return Fail(kWriteNoBytes);
  }
  if (written < length) {
    return Fail(kWriteShort);
  }
  return true;
}

bool ReadString(Tarnel::OS::IFile& file, std::string& text, ReadFault* fault) {
  text.clear();
  if (fault != nullptr) {
    *fault = ReadFault::kNone;
  }
  if (!file.IsOpen()) {
    return FailRead(kReadNotOpen, fault, ReadFault::kUnreadable);
  }
  uint64_t size = 0;
  const uint64_t position = file.GetCurrentPos();
  if (position == UINT64_MAX || !file.GetSize(&size) || position > size) {
    return FailRead(kReadNoLength, fault, ReadFault::kUnreadable);
  }
  if (size - position < 4) {
    return FailRead(kReadNoLength, fault, ReadFault::kDamaged);
  }
  uint32_t length = 0;
  if (!file.ReadUInt32(&length)) {
    return FailRead(kReadNoLength, fault, ReadFault::kUnreadable);
  }
  if (length == 0) {
    return true;
  }
  // A damaged length field must not make the reader allocate what the file
  // cannot hold, nor more than any true field needs.
  if (length > kMaxStringField || length > size - position - 4) {
    return FailRead(kReadShort, fault, ReadFault::kDamaged);
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(length) + 1, 0);
  uint32_t count = 0;
  if (!file.Read(bytes.data(), length, &count)) {
    return FailRead(kReadNoBytes, fault, ReadFault::kUnreadable);
  }
  if (count < length) {
    return FailRead(kReadShort, fault, ReadFault::kUnreadable);
  }
  ScrambleBytes(bytes.data(), length);
  bytes[length] = 0;
  text.assign(reinterpret_cast<const char*>(bytes.data()));
  return true;
}

bool CopyStream(Tarnel::OS::IFile* source, Tarnel::OS::IFile* destination,
                ChunkCallback callback, uint64_t* copied, CopyFinish finish) {
  // Taken over here so that it is released on every path out.
  const ChunkCallback onChunk = std::move(callback);
  if (copied != nullptr) {
    *copied = 0;
  }
  if (source == nullptr || !source->IsOpen()) {
    return Fail(kCopyNoSource);
  }
  if (destination != nullptr && !destination->IsOpen()) {
    return Fail(kCopyNoDestination);
  }
  uint64_t end = 0;
  const uint64_t start = source->GetCurrentPos();
  if (start == UINT64_MAX || !source->GetSize(&end) || start > end) {
    return Fail(kCopyChunkNotRead);
  }
  const uint64_t remaining = end - start;
  const auto buffer = std::make_unique<unsigned char[]>(kChunkSize);
  // With kWriteBack the device starts on each stretch as soon as it is
  // written, so that the final sync of the caller waits only for the tail.
  const uint64_t written = destination != nullptr && finish == CopyFinish::kWriteBack
                               ? destination->GetCurrentPos()
                               : 0;
  uint64_t startedUpTo = 0;  // bytes of the copy whose write-back was started
  const auto startWriteBack = [&](uint64_t done) {
    if (finish == CopyFinish::kWriteBack && written != UINT64_MAX &&
        done - startedUpTo >= kWriteBackStretch) {
      destination->StartWriteBack(written + startedUpTo, done - startedUpTo);
      startedUpTo = done;
    }
  };
  for (uint64_t chunk = 0; chunk < remaining / kChunkSize; ++chunk) {
    if (!CopyPiece(*source, destination, onChunk, buffer.get(), kChunkSize, kChunkPoints)) {
      return false;
    }
    if (destination != nullptr) {
      startWriteBack((chunk + 1) * kChunkSize);
    }
  }
  const auto tail = static_cast<uint32_t>(remaining % kChunkSize);
  if (tail != 0 && !CopyPiece(*source, destination, onChunk, buffer.get(), tail, kTailPoints)) {
    return false;
  }
  if (destination != nullptr &&
      !(finish == CopyFinish::kDurable ? destination->Flush() : destination->HandToSystem())) {
    return Fail(kCopyNotFlushed);
  }
  if (copied != nullptr) {
    *copied = remaining;
  }
  return true;
}

}  // namespace Vorn::Backup

#include "backup/container.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/scope_guard.h"
#include "module/base/log_point.h"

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

// One copy's files and extent: `remaining` bytes from the source's position;
// `written` is the destination's position when each full chunk's write-back
// is to be started, UINT64_MAX otherwise.
struct Transfer {
  Tarnel::OS::IFile& source;
  Tarnel::OS::IFile* destination;
  uint64_t remaining;
  uint64_t written;

  uint64_t Chunks() const { return (remaining + kChunkSize - 1) / kChunkSize; }
  uint32_t Length(uint64_t chunk) const {
    return static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, remaining - chunk * kChunkSize));
  }
  // The points of a chunk: the last one, when shorter, is the tail.
  const CopyPoints& Points(uint64_t chunk) const {
    return Length(chunk) == kChunkSize ? kChunkPoints : kTailPoints;
  }
};

// Reads chunk `chunk` into `buffer`; the log point of a failure goes to
// *failure.
bool ReadChunk(const Transfer& transfer, uint64_t chunk, unsigned char* buffer, LogPoint* failure) {
  const uint32_t length = transfer.Length(chunk);
  uint32_t count = 0;
  if (!transfer.source.Read(buffer, length, &count)) {
    *failure = transfer.Points(chunk).notRead;
    return false;
  }
  if (count < length) {
    *failure = transfer.Points(chunk).readShort;
    return false;
  }
  return true;
}

// Writes chunk `chunk` from `buffer` and starts its write-back when asked,
// unless it is the last: the caller's sync comes right after and writes it.
bool WriteChunk(const Transfer& transfer, uint64_t chunk, const unsigned char* buffer,
                LogPoint* failure) {
  const uint32_t length = transfer.Length(chunk);
  uint32_t count = 0;
  if (!transfer.destination->Write(buffer, length, &count)) {
    *failure = transfer.Points(chunk).notWritten;
    return false;
  }
  if (count < length) {
    *failure = transfer.Points(chunk).writtenShort;
    return false;
  }
  // False when the destination refused the bytes gathered so far: they are
  // lost, so the copy cannot succeed.
  if (transfer.written != UINT64_MAX && length == kChunkSize && chunk + 1 < transfer.Chunks() &&
      !transfer.destination->StartWriteBack(transfer.written + chunk * kChunkSize, kChunkSize)) {
    *failure = LogPoint::kCopyChunkNotWritten;
    return false;
  }
  return true;
}

// Each chunk read, passed to the callback and written, one after the other,
// through one buffer no larger than the copy needs.
bool CopyInTurn(const Transfer& transfer, const ChunkCallback& onChunk) {
  // Left as it comes: every byte is read into it before it is used.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(
      static_cast<size_t>(std::min<uint64_t>(transfer.remaining, kChunkSize)));
  LogPoint failure{};
  for (uint64_t chunk = 0; chunk < transfer.Chunks(); ++chunk) {
    if (!ReadChunk(transfer, chunk, buffer.get(), &failure)) {
      return Fail(failure);
    }
    if (!onChunk(buffer.get(), transfer.Length(chunk))) {
      return false;
    }
    if (transfer.destination != nullptr && !WriteChunk(transfer, chunk, buffer.get(), &failure)) {
      return Fail(failure);
    }
  }
  return true;
}

// The same copy in three stages that overlap: a thread of its own reads the
// chunks, the calling thread passes each to the callback, and another thread
// writes them, through three buffers that go round, so that the system's
// copies of the neighbouring chunks run while the callback has one; without a
// destination there is no writer, and a buffer goes round once the callback
// had it. The calling thread reads the first chunk, the reader the others
// once it has; the writer alone writes; each file is used in the order of its
// chunks, by one thread at a time.
// The threads have ended when this returns, and what failed is logged here,
// in the caller's turn. `started` says whether the copy began: without the
// threads (or their buffers) nothing was read, and the caller copies in turn.
bool CopyOverlapped(const Transfer& transfer, const ChunkCallback& onChunk, bool& started) {
  constexpr uint64_t kBuffers = 3;
  started = false;
  std::unique_ptr<unsigned char[]> buffers;
  try {
    buffers = std::make_unique_for_overwrite<unsigned char[]>(kBuffers * kChunkSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto bufferOf = [&buffers](uint64_t chunk) {
    return buffers.get() + (chunk % kBuffers) * kChunkSize;
  };
  const uint64_t chunks = transfer.Chunks();
  const bool writes = transfer.destination != nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  // Chunks through each stage so far, and whether one stage gave up; guarded
  // by mutex.
  uint64_t read = 0;
  uint64_t passed = 0;
  uint64_t written = 0;
  bool stop = false;
  // Waits until `count` reaches `atLeast` or a stage gave up; true when the
  // stage may go on. After a stop, the writer still writes, and the callback
  // still takes, each chunk that got that far, as a copy in turn would have.
  const auto await = [&](const uint64_t& count, uint64_t atLeast, bool afterStop) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop || count >= atLeast; });
    return count >= atLeast && (afterStop || !stop);
  };
  const auto publish = [&](uint64_t& count, uint64_t value) {
    {
      const std::lock_guard lock(mutex);
      count = value;
    }
    changed.notify_all();
  };
  const auto halt = [&] {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  };
  // Each thread's failed read or write, with its point; read after the joins.
  struct Outcome {
    bool failed = false;
    LogPoint point{};
  };
  Outcome reading;
  Outcome writing;
  // The chunks whose buffers are free again.
  const uint64_t& done = writes ? written : passed;
  const auto readAll = [&]() noexcept {
    // The calling thread reads the first chunk while this one starts.
    if (!await(read, 1, false)) {
      return;
    }
    for (uint64_t i = 1; i < chunks; ++i) {
      // Chunk i goes into the buffer of chunk i - kBuffers, once that one is
      // done with; nothing more is read once a stage gave up.
      if (!await(done, i >= kBuffers ? i - kBuffers + 1 : 0, false)) {
        return;
      }
      if (!ReadChunk(transfer, i, bufferOf(i), &reading.point)) {
        reading.failed = true;
        halt();
        return;
      }
      publish(read, i + 1);
    }
  };
  const auto writeAll = [&]() noexcept {
    for (uint64_t i = 0; i < chunks; ++i) {
      if (!await(passed, i + 1, true)) {
        return;
      }
      if (!WriteChunk(transfer, i, bufferOf(i), &writing.point)) {
        writing.failed = true;
        halt();
        return;
      }
      publish(written, i + 1);
    }
  };
  // The writer first: it touches nothing before the first chunk has passed,
  // so without a reader it can be sent away with nothing read.
  std::thread writer;
  std::thread reader;
  try {
    if (writes) {
      writer = std::thread(writeAll);
    }
    reader = std::thread(readAll);
  } catch (...) {
    if (writer.joinable()) {
      halt();
      writer.join();
    }
    return false;
  }
  started = true;
  bool passedAll = false;
  {
    // Joined on every way out, a throwing callback's too.
    ScopeGuard join([&] {
      if (!passedAll) {
        halt();
      }
      reader.join();
      if (writer.joinable()) {
        writer.join();
      }
    });
    // The first chunk is read here, while the threads start: nothing waits
    // for the reader to be under way.
    bool ok = ReadChunk(transfer, 0, bufferOf(0), &reading.point);
    if (ok) {
      publish(read, 1);
    } else {
      reading.failed = true;
    }
    for (uint64_t i = 0; ok && i < chunks; ++i) {
      ok = await(read, i + 1, true) && onChunk(bufferOf(i), transfer.Length(i));
      if (ok) {
        publish(passed, i + 1);
      }
    }
    passedAll = ok;
  }
  // A refusing callback said why itself. The reads come before the writes of
  // the same chunks, so a failed read is named first.
  if (reading.failed) {
    return Fail(reading.point);
  }
  if (writing.failed) {
    return Fail(writing.point);
  }
  return passedAll && (!writes || written == chunks);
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
                uint64_t* copied, CopyFinish finish, CopyThreads threads) {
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
  // With kWriteBack the device starts on each full chunk but the last as soon
  // as it is written, so that the final sync of the caller waits only for the
  // end, which it writes itself.
  const uint64_t written = destination != nullptr && finish == CopyFinish::kWriteBack
                               ? destination->GetCurrentPos()
                               : UINT64_MAX;
  const Transfer transfer{*source, destination, remaining, written};
  bool started = false;
  if (threads == CopyThreads::kOverlapped && remaining >= kOverlapMinimum &&
      !CopyOverlapped(transfer, onChunk, started) && started) {
    return false;
  }
  if (!started && !CopyInTurn(transfer, onChunk)) {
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

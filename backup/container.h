#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/tarnel/file.h"

// The container file of one backup and the pieces its writer and readers
// share. The layout is described in backup/container_format.md.
namespace Vorn::Backup {

inline constexpr uint32_t kContainerMagic = 0x00444C57;
inline constexpr uint32_t kContainerVersion = 1;
inline constexpr uint64_t kDigestOffset = 8;
inline constexpr uint32_t kDigestSize = 32;
// The magic, the version, the digest and the two length fields.
inline constexpr uint64_t kMinimumContainerSize = 48;
inline constexpr uint32_t kChunkSize = 16384;
// How much of a copy is written before the device is asked to start on it.
inline constexpr uint64_t kWriteBackStretch = 1u << 20;
inline constexpr unsigned char kScrambleConstant = 0xA5;
// The longest name or path field a container may hold: the longest path of
// any platform the store runs on (32,767 UTF-16 units on Windows, at most three
// bytes of UTF-8 each) fits. A longer field is damage, so a hostile length
// field costs no more than this to read.
inline constexpr uint32_t kMaxStringField = 96 * 1024;

// Why a read of a container failed: the bytes could not be had (the file may
// be fine), or they were had and are wrong.
enum class ReadFault { kNone, kUnreadable, kDamaged };

// Applies the scramble constant to every byte; applying it twice gives back
// the original bytes.
void ScrambleBytes(unsigned char* buffer, size_t length);

// Writes a length-prefixed, scrambled string field at the file's position.
// A text longer than kMaxStringField is refused: no reader would accept it.
[[nodiscard]] bool WriteString(Tarnel::OS::IFile& file, const std::string& text);

// Reads a string field written by WriteString; `text` is cut at the first NUL
// of the unscrambled bytes. A length field beyond the end of the file or above
// kMaxStringField is damage and fails without allocating. On failure `text` is empty and *fault, when given, says
// whether the file was unreadable or damaged.
[[nodiscard]] bool ReadString(Tarnel::OS::IFile& file, std::string& text, ReadFault* fault = nullptr);

// Called with each chunk before it is written; may change the bytes in place.
// Returning false stops the copy there (the chunk is not written) and makes
// CopyStream fail; the callback logs its own reason.
using ChunkCallback = std::function<bool(unsigned char* chunk, uint32_t length)>;

// How CopyStream leaves what it wrote.
enum class CopyFinish {
  kDurable,    // made durable at the end (Flush)
  kWriteBack,  // handed to the system, its write-back started on the way; the
               // caller makes it durable, or drops it, afterwards
};

// Copies `source` from its position to its end in chunks of kChunkSize bytes
// through one buffer, passing each chunk to `callback` and then, when
// `destination` is given, writing it there, and finishes the destination as
// `finish` says. On success *copied (when given) holds the bytes copied. Fails
// at the first piece that cannot be read or written, or that the callback
// refuses. The callback is released before CopyStream returns.
[[nodiscard]] bool CopyStream(Tarnel::OS::IFile* source, Tarnel::OS::IFile* destination,
                ChunkCallback callback, uint64_t* copied = nullptr,
                CopyFinish finish = CopyFinish::kDurable);

}  // namespace Vorn::Backup

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/tarnel/file.h"
#include "host/tarnel/sha256.h"

// The container file of one backup and the pieces its writer and readers
// share. The layout is described in backup/container_format.md.
namespace Vorn::Backup {

inline constexpr uint32_t kContainerMagic = 0x00444C57;
inline constexpr uint32_t kContainerVersion = 1;
inline constexpr uint64_t kDigestOffset = 8;
inline constexpr uint32_t kDigestSize = 32;
// The magic, the version, the digest and the two length fields.
inline constexpr uint64_t kMinimumContainerSize = 48;
// The copy loop's chunk: large, so that a copy makes few calls of the system
// and the device gets long runs, yet small enough to stay in a core's second
// level cache between its read, its pass and its write (a chunk of 1 MiB was
// slower than one of 256 KiB, 16 KiB slower still). No larger than a content
// needs.
inline constexpr uint32_t kChunkSize = 256u * 1024;
// The smallest copy whose reads and writes run on a thread of their own, beside
// the pass over each chunk: below it the thread costs more than the overlap
// gains.
inline constexpr uint64_t kOverlapMinimum = 4ull * kChunkSize;
// The piece of a chunk that is hashed and scrambled at once, while it is in
// the processor's nearest cache.
inline constexpr uint32_t kPieceSize = 16384;
inline constexpr unsigned char kScrambleConstant = 0xA5;
// The first bytes of a content of which the index keeps a key (HeadKey): they
// tell most new contents from every held one of the same size before any of
// it is written.
inline constexpr uint32_t kHeadSize = 4096;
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

// A key of a content of `size` bytes whose first min(size, kHeadSize) bytes
// are the `length` bytes at `head`. Equal contents give equal keys; contents
// that differ in size or in those bytes almost always give different ones.
uint64_t HeadKey(uint64_t size, const unsigned char* head, size_t length);

// Writes a length-prefixed, scrambled string field at the file's position.
// A text longer than kMaxStringField is refused: no reader would accept it.
[[nodiscard]] bool WriteString(Tarnel::OS::IFile& file, const std::string& text);

// Reads a string field written by WriteString; `text` is cut at the first NUL
// of the unscrambled bytes. A length field beyond the end of the file or above
// kMaxStringField is damage and fails without allocating. On failure `text`
// is empty and *fault, when given, says whether the file was unreadable or
// damaged.
[[nodiscard]] bool ReadString(Tarnel::OS::IFile& file, std::string& text,
                              ReadFault* fault = nullptr);

// Feeds the `length` bytes of `chunk` to `hash` and scrambles them: the
// writer's step, which hashes the original bytes. One pass over memory: each
// piece of kPieceSize is scrambled right after it was hashed. False when the
// hash failed.
[[nodiscard]] bool HashAndScramble(Tarnel::Hashes::SHA256& hash, unsigned char* chunk,
                                   uint32_t length);
// Unscrambles the `length` bytes of `chunk` and feeds the original bytes to
// `hash`: the readers' step, in one pass like HashAndScramble.
[[nodiscard]] bool UnscrambleAndHash(Tarnel::Hashes::SHA256& hash, unsigned char* chunk,
                                     uint32_t length);

// Called with each chunk before it is written; may change the bytes in place.
// Returning false stops the copy there (the chunk is not written) and makes
// CopyStream fail; the callback logs its own reason.
using ChunkCallback = std::function<bool(unsigned char* chunk, uint32_t length)>;

// How CopyStream leaves what it wrote.
enum class CopyFinish {
  kDurable,    // made durable at the end (Flush)
  kWriteBack,  // handed to the system, the write-back of each full chunk
               // but the last started as soon as it is written; the caller
               // makes it durable, or drops it, afterwards
};

// Which threads CopyStream may use.
enum class CopyThreads {
  kCaller,      // the calling thread only
  kOverlapped,  // a copy of at least kOverlapMinimum bytes reads, and writes
                // into a destination, on threads of its own
};

// Copies `source` from its position to its end in chunks of kChunkSize bytes
// (buffers from the module allocator, no larger than the copy needs), passing
// each chunk to `callback` and then, when `destination` is given, writing it
// there, and finishes the destination as `finish` says. With
// CopyThreads::kOverlapped, a copy of at least kOverlapMinimum bytes reads
// (and writes) on threads of its own while `callback` runs on the calling
// one, and those threads have ended before CopyStream returns;
// neither file may be used elsewhere meanwhile. On
// success *copied (when given) holds the bytes copied. Fails at the first
// piece that cannot be read or written, or that the callback refuses. The
// callback is released before CopyStream returns.
[[nodiscard]] bool CopyStream(Tarnel::OS::IFile* source, Tarnel::OS::IFile* destination,
                              ChunkCallback callback, uint64_t* copied = nullptr,
                              CopyFinish finish = CopyFinish::kDurable,
                              CopyThreads threads = CopyThreads::kCaller);

}  // namespace Vorn::Backup

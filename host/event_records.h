#pragma once

#include <cstddef>
#include <cstdint>

// Event records that a host hands to Interface::HandleEvent. All fields are
// little-endian and may lie at any address: read them with memcpy, never through
// a cast. A text is a NUL-terminated byte string; a 16-bit offset to a text is
// counted from the start of the record.
namespace Vorn::Events {

inline constexpr uint32_t kIdMask = 0x3FF;  // bits 0-9 of the header word
inline constexpr size_t kHeaderOffset = 0;  // 32-bit header

inline constexpr uint32_t kList = 400;        // no further field
inline constexpr uint32_t kRestoreOne = 401;  // digest text and destination directory
inline constexpr uint32_t kRestoreAll = 402;  // destination directory
inline constexpr uint32_t kFileChange = 403;  // file path and acting process

inline constexpr size_t kRestoreOneDigestOffset = 20;  // 16-bit offset of the digest text
inline constexpr size_t kRestoreOneDestination = 22;   // the destination text itself
inline constexpr size_t kRestoreAllDestination = 20;   // the destination text itself
inline constexpr size_t kFileChangeProcessId = 36;     // 32-bit process id
inline constexpr size_t kFileChangePathOffset = 44;    // 16-bit offset of the path text

// The end mark of the event-id list.
inline constexpr uint32_t kEndOfList = 0xFFFFFFFF;

}  // namespace Vorn::Events

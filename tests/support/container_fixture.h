#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Testing {

// The SHA-256 of `content` as 64 lower-case hex digits, and as its 32 bytes.
std::string HexDigest(const std::string& content);
std::string RawDigest(const std::string& content);

// A container laid out byte by byte, independently of the store's writer: the
// magic, the version, the digest of `content` (or `digest` when given), the
// name and path fields and the content, each text scrambled with 0xA5.
std::string ContainerBytes(const std::string& name, const std::string& path,
                           const std::string& content, uint32_t version = 1,
                           const std::string* digest = nullptr);

// Content that differs for every `seed`, `size` bytes long.
std::string Content(uint32_t seed, size_t size);

}  // namespace Vorn::Testing

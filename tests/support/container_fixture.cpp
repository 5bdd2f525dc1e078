/*
 * Builds test containers and their digests without the store's own writer. ContainerBytes joins
 * the fields in order, using LittleEndian for the numbers and Scrambled for the texts. RawDigest
 * and HexDigest share Hash and return an empty string when hashing fails.
 */
#include "tests/support/container_fixture.h"

#include "backup/container.h"
#include "host/tarnel/sha256.h"

namespace Vorn::Testing {

namespace {

std::string LittleEndian(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // The lowest byte goes first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
    bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

std::string Scrambled(std::string text) {
  for (char& byte : text) {
    byte = static_cast<char>(static_cast<unsigned char>(byte) ^ 0xA5);
  }
  return text;
}

// Hashes `content`. A failure gives the callers an empty digest, which no
// check takes for a real one.
bool Hash(Tarnel::Hashes::SHA256& hash, const std::string& content) {
  return hash.Init() && hash.Update(content.data(), content.size()) && hash.Final();
}

}  // namespace

std::string RawDigest(const std::string& content) {
  Tarnel::Hashes::SHA256 hash;
  if (!Hash(hash, content)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(hash.GetDigest()), 32);
}

std::string HexDigest(const std::string& content) {
  Tarnel::Hashes::SHA256 hash;
  if (!Hash(hash, content)) {
    return std::string();
  }
  return hash.GetHexDigest(false);
}

std::string ContainerBytes(const std::string& name, const std::string& path,
                           const std::string& content, uint32_t version,
                           const std::string* digest) {
  std::string bytes = LittleEndian(Backup::kContainerMagic) + LittleEndian(version);
  // The digest covers the content before scrambling. A given digest goes in unchecked, so one that
  // is not 32 bytes long moves every later field.
  bytes += digest != nullptr ? *digest : RawDigest(content);
  bytes += LittleEndian(static_cast<uint32_t>(name.size())) + Scrambled(name);
  bytes += LittleEndian(static_cast<uint32_t>(path.size())) + Scrambled(path);
  // The content has no length field and runs to the end.
  bytes += Scrambled(content);
  return bytes;
}

std::string Content(uint32_t seed, size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace Vorn::Testing

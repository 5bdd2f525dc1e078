#pragma once

#include <cstddef>
#include <cstdint>

#include "host/tarnel/export.h"

namespace Tarnel::Hashes {

// SHA-256 over a stream of bytes: Init, any number of Update calls, Final. Any
// step fails (returns false) when the one before it did not succeed; Init may
// be called again at any time to start over.
class TARNEL_API SHA256 {
 public:
  static constexpr size_t kDigestSize = 32;

  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  [[nodiscard]] bool Init();
  [[nodiscard]] bool Update(const void* data, size_t length);
  // Completes the digest; afterwards GetDigest and GetHexDigest give it.
  [[nodiscard]] bool Final();

  // The 32 digest bytes after a successful Final; all zero before.
  const uint8_t* GetDigest() const;
  // The digest as 64 hexadecimal digits, lower case unless `upperCase`; the
  // empty text before a successful Final. The text lives in the object.
  const char* GetHexDigest(bool upperCase);

 private:
  void* context;  // the hash engine's state; null before Init
  bool finished;  // Final succeeded since the last Init
  uint8_t digest[kDigestSize];
  char hex[2 * kDigestSize + 1];
};

// Callers hold the object in their own memory: its size is part of the
// interface.
static_assert(sizeof(SHA256) == sizeof(void*) + 1 + 32 + 65 + 6,
              "the SHA256 object's size is fixed");

}  // namespace Tarnel::Hashes

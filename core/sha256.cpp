/*
 * Guards the platform's hash engine with a fixed order of calls: Init, any number of Updates,
 * Final, then the digest. Init creates the engine on first use and reuses it later, and the
 * destructor releases it.
 */
#include "host/tarnel/sha256.h"

#include <cstring>

#include "core/sha256_engine.h"

namespace Tarnel::Hashes {

SHA256::SHA256() : context(nullptr), finished(false), digest{}, hex{} {}

SHA256::~SHA256() { Sha256Engine::Destroy(context); }

bool SHA256::Init() {
  finished = false;
  std::memset(digest, 0, sizeof digest);
  hex[0] = '\0';
  if (context == nullptr) {
    context = Sha256Engine::Create();
    if (context == nullptr) {
      return false;
    }
  }
  if (!Sha256Engine::Start(context)) {
    // With the engine gone, Update and Final refuse until an Init succeeds.
    Sha256Engine::Destroy(context);
    context = nullptr;
    return false;
  }
  return true;
}

bool SHA256::Update(const void* data, size_t length) {
  if (context == nullptr || finished) {
    return false;
  }
  // Empty input never reaches the engine, so `data` may then be null.
  return length == 0 || Sha256Engine::Feed(context, data, length);
}

bool SHA256::Final() {
  if (context == nullptr || finished) {
    return false;
  }
  if (!Sha256Engine::Finish(context, digest)) {
    std::memset(digest, 0, sizeof digest);
    return false;
  }
  finished = true;
  return true;
}

const uint8_t* SHA256::GetDigest() const { return digest; }

const char* SHA256::GetHexDigest(bool upperCase) {
  if (!finished) {
    hex[0] = '\0';
    return hex;
  }
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < kDigestSize; ++i) {
    // High half first: 0xBA gives 'b', then 'a'. The text lives in the object, and the next call
    // overwrites it.
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  hex[2 * kDigestSize] = '\0';
  return hex;
}

}  // namespace Tarnel::Hashes

/*
 * Computes SHA-256 digests through BCrypt behind an opaque handle. Create opens the provider and
 * allocates the hash memory once; each digest then runs Start, Feed as often as needed, and
 * Finish, after which Start may begin another on the same handle. Destroy ends its life. The
 * running hash is the state these calls share, and Feed and Finish fail while it is null.
 */
#include "core/sha256_engine.h"

#include <cstdlib>
#include <new>

#include "core/win32/windows_api.h"
// after windows.h, which it builds on
#include <bcrypt.h>

namespace Tarnel::Sha256Engine {

namespace {

constexpr ULONG kDigestSize = 32;

// One engine: the algorithm provider, the hash object's memory (which the
// caller owns under BCrypt) and the running hash, null between digests.
struct Engine {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  unsigned char* object = nullptr;
  ULONG objectSize = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Engine* Of(void* engine) { return static_cast<Engine*>(engine); }

// Resetting to null makes a second call harmless and marks the engine as idle.
void DropHash(Engine& engine) {
  if (engine.hash != nullptr) {
    BCryptDestroyHash(engine.hash);
    engine.hash = nullptr;
  }
}

}  // namespace

void* Create() {
  Engine* engine = new (std::nothrow) Engine;
  if (engine == nullptr) {
    return nullptr;
  }
  ULONG written = 0;
  // The steps run in order and stop at the first failure. Fields not yet reached are still null,
  // so Destroy can clean up a half-built engine.
  if (BCryptOpenAlgorithmProvider(&engine->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      BCryptGetProperty(engine->algorithm, BCRYPT_OBJECT_LENGTH,
                        reinterpret_cast<PUCHAR>(&engine->objectSize), sizeof engine->objectSize,
                        &written, 0) < 0 ||
      (engine->object = static_cast<unsigned char*>(std::malloc(engine->objectSize))) == nullptr) {
    Destroy(engine);
    return nullptr;
  }
  return engine;
}

bool Start(void* handle) {
  Engine& engine = *Of(handle);
  // An unfinished digest is abandoned here; its hash lives in the same object memory that the new
  // one is about to use.
  DropHash(engine);
  return BCryptCreateHash(engine.algorithm, &engine.hash, engine.object, engine.objectSize, nullptr,
                          0, 0) >= 0;
}

bool Feed(void* handle, const void* data, size_t length) {
  Engine& engine = *Of(handle);
  if (engine.hash == nullptr) {
    return false;
  }
  // BCrypt takes the input as writable bytes but does not change them.
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCrypt takes a 32-bit length, so input goes in pieces of at most 1 GiB: 2.5 GiB makes three
  // calls. Empty input makes none and succeeds.
  while (length > 0) {
    const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
    if (BCryptHashData(engine.hash, bytes, piece, 0) < 0) {
      return false;
    }
    bytes += piece;
    length -= piece;
  }
  return true;
}

// The digest buffer must hold 32 bytes. The hash is dropped even on failure, so another Start is
// needed either way.
bool Finish(void* handle, uint8_t* digest) {
  Engine& engine = *Of(handle);
  if (engine.hash == nullptr) {
    return false;
  }
  const bool finished = BCryptFinishHash(engine.hash, digest, kDigestSize, 0) >= 0;
  DropHash(engine);
  return finished;
}

void Destroy(void* handle) {
  Engine* engine = Of(handle);
  if (engine == nullptr) {
    return;
  }
  // The hash goes first because it still uses the provider and the object memory released below.
  DropHash(*engine);
  if (engine->algorithm != nullptr) {
    BCryptCloseAlgorithmProvider(engine->algorithm, 0);
  }
  std::free(engine->object);
  delete engine;
}

}  // namespace Tarnel::Sha256Engine

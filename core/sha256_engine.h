#pragma once

#include <cstddef>
#include <cstdint>

// The hash engine under Hashes::SHA256, supplied by the platform backend
// (core/<platform>/sha256_engine.cpp). Internal to the library; nothing here
// throws.
namespace Tarnel::Sha256Engine {

// A new engine ready to hash, or null when none could be made.
void* Create();

// Starts a new digest on `engine`, dropping anything fed before.
bool Start(void* engine);

// Feeds `length` bytes.
bool Feed(void* engine, const void* data, size_t length);

// Completes the digest into `digest` (32 bytes). The engine must be started
// again before it is fed.
bool Finish(void* engine, uint8_t* digest);

// Releases `engine` (null allowed).
void Destroy(void* engine);

}  // namespace Tarnel::Sha256Engine

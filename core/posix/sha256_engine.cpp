/*
 * Runs SHA-256 on an OpenSSL digest context, which callers hold as an opaque pointer and pass
 * through Create, Start, Feed, Finish and Destroy. OpenSSL reports success as 1, hence the
 * comparisons.
 */
#include "core/sha256_engine.h"

#include <openssl/evp.h>

namespace Tarnel::Sha256Engine {

namespace {

EVP_MD_CTX* Context(void* engine) { return static_cast<EVP_MD_CTX*>(engine); }

}  // namespace

void* Create() { return EVP_MD_CTX_new(); }

bool Start(void* engine) { return EVP_DigestInit_ex(Context(engine), EVP_sha256(), nullptr) == 1; }

bool Feed(void* engine, const void* data, size_t length) {
  return EVP_DigestUpdate(Context(engine), data, length) == 1;
}

bool Finish(void* engine, uint8_t* digest) {
  unsigned int size = 0;
  return EVP_DigestFinal_ex(Context(engine), digest, &size) == 1 && size == 32;
}

void Destroy(void* engine) { EVP_MD_CTX_free(Context(engine)); }

}  // namespace Tarnel::Sha256Engine

#include "host/tarnel/sha256.h"

#include <openssl/evp.h>

#include <cstring>

namespace Tarnel::Hashes {

namespace {

EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

SHA256::SHA256() : context(nullptr), finished(false), digest{}, hex{} {}

SHA256::~SHA256() { EVP_MD_CTX_free(Context(context)); }

bool SHA256::Init() {
  finished = false;
  std::memset(digest, 0, sizeof digest);
  hex[0] = '\0';
  if (context == nullptr) {
    context = EVP_MD_CTX_new();
    if (context == nullptr) {
      return false;
    }
  }
  if (EVP_DigestInit_ex(Context(context), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(Context(context));
    context = nullptr;
    return false;
  }
  return true;
}

bool SHA256::Update(const void* data, size_t length) {
  if (context == nullptr || finished) {
    return false;
  }
  return length == 0 || EVP_DigestUpdate(Context(context), data, length) == 1;
}

bool SHA256::Final() {
  if (context == nullptr || finished) {
    return false;
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(Context(context), digest, &size) != 1 || size != kDigestSize) {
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
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  hex[2 * kDigestSize] = '\0';
  return hex;
}

}  // namespace Tarnel::Hashes

// The container reader against any bytes. The bytes lie in the backup
// directory under a digest name and are read as the load reads a candidate.
// A container the reader accepts must be what the format says: its content,
// the bytes after the two string fields, unscrambles to the digest it stores.
//
// Random bytes never carry a matching SHA-256, so a mutation alone reaches
// past the digest check only by leaving a valid container's content alone.
// The custom mutator below therefore repairs the digest of every other
// mutated input whose string fields fit: the reader then takes it for a sound
// container, and its parser of valid-looking containers is fuzzed too.
// VORN_FUZZ_REPAIR_DIGEST=0 leaves every mutation as it is; =1 repairs every
// one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "backup/container.h"
#include "backup/manager.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/sandbox.h"
#include "host/tarnel/sha256.h"

namespace {

struct Reader {
  Reader() {
    Vorn::Fuzz::Sandbox();
    if (!manager.Init(&host, &settings)) {
      std::abort();
    }
    path = manager.BackupDirectory() + "/" + std::string(64, 'a');
  }
  Vorn::Fuzz::HostServices host;
  Vorn::Fuzz::Settings settings;
  Vorn::Backup::Manager manager;
  std::string path;
};

// Where the content begins in the `size` bytes of `data`, as the format lays
// it out; false when a length field runs past the end.
bool ContentOffset(const uint8_t* data, size_t size, size_t& offset) {
  offset = Vorn::Backup::kDigestOffset + Vorn::Backup::kDigestSize;
  for (int field = 0; field < 2; ++field) {
    if (offset > size || size - offset < 4) {
      return false;
    }
    const uint32_t length = static_cast<uint32_t>(data[offset]) |
                            static_cast<uint32_t>(data[offset + 1]) << 8 |
                            static_cast<uint32_t>(data[offset + 2]) << 16 |
                            static_cast<uint32_t>(data[offset + 3]) << 24;
    offset += 4;
    if (length > size - offset) {
      return false;
    }
    offset += length;
  }
  return true;
}

// Writes at offset 8 the digest of the unscrambled content, so that the
// container checks out.
void RepairDigest(uint8_t* data, size_t size) {
  size_t offset = 0;
  if (size < Vorn::Backup::kMinimumContainerSize || !ContentOffset(data, size, offset)) {
    return;
  }
  std::string content(reinterpret_cast<const char*>(data) + offset, size - offset);
  Vorn::Backup::ScrambleBytes(reinterpret_cast<unsigned char*>(content.data()), content.size());
  Tarnel::Hashes::SHA256 hash;
  if (hash.Init() && hash.Update(content.data(), content.size()) && hash.Final()) {
    std::memcpy(data + Vorn::Backup::kDigestOffset, hash.GetDigest(), Vorn::Backup::kDigestSize);
  }
}

// Whether mutation number `count` is to be repaired, by VORN_FUZZ_REPAIR_DIGEST.
bool Repairs(uint64_t count) {
  static const char* const mode = std::getenv("VORN_FUZZ_REPAIR_DIGEST");
  if (mode != nullptr && std::strcmp(mode, "0") == 0) {
    return false;
  }
  if (mode != nullptr && std::strcmp(mode, "1") == 0) {
    return true;
  }
  return count % 2 == 0;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int /*seed*/) {
  static uint64_t mutations = 0;
  const size_t mutated = LLVMFuzzerMutate(data, size, maxSize);
  if (Repairs(mutations++)) {
    RepairDigest(data, mutated);
  }
  return mutated;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reader reader;
  {
    std::ofstream file(reader.path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Vorn::Backup::Manager::FileMetadata record;
  if (!reader.manager.GetFileMetadata(reader.path, record)) {
    return 0;
  }
  // Accepted: the content is the last record.size bytes and hashes, once
  // unscrambled, to the digest stored at offset 8.
  if (record.size > size || size < Vorn::Backup::kMinimumContainerSize ||
      record.size > reader.manager.MaxFileSize()) {
    std::abort();
  }
  std::string content(reinterpret_cast<const char*>(data) + (size - record.size), record.size);
  Vorn::Backup::ScrambleBytes(reinterpret_cast<unsigned char*>(content.data()), content.size());
  Tarnel::Hashes::SHA256 hash;
  if (!hash.Init() || !hash.Update(content.data(), content.size()) || !hash.Final()) {
    std::abort();
  }
  if (std::memcmp(hash.GetDigest(), data + Vorn::Backup::kDigestOffset,
                  Vorn::Backup::kDigestSize) != 0 ||
      record.sha256 != hash.GetHexDigest(false)) {
    std::abort();
  }
  return 0;
}

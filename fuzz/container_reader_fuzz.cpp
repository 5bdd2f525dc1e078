// The container reader against any bytes. The bytes lie in the backup
// directory under a digest name and are read as the load reads a candidate.
// A container the reader accepts must be what the format says: its content,
// the bytes after the two string fields, unscrambles to the digest it stores.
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

}  // namespace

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

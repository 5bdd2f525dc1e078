// Event records at the boundary: any bytes as the record a host hands to the
// module's event operation. The host promises that every text ends with a NUL
// inside the record; the record here is the input followed by zeros up to
// every 16-bit offset, so a read beyond that promise is a read beyond the
// buffer. Restores go only into the sandbox, the fuzzer's working folder: a
// record naming a destination outside it is delivered as a list request.
#include <cstdint>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/sandbox.h"
#include "host/event_records.h"
#include "host/module_export.h"
#include "module/backup_module.h"

VORN_MODULE_EXPORT Vorn::Module::Interface* Init(Vorn::Host::IHostAllocator* allocator);

namespace {

struct Module {
  Module() {
    const std::string& sandbox = Vorn::Fuzz::Sandbox();
    std::filesystem::create_directories(sandbox + "/restored");
    if (chdir(sandbox.c_str()) != 0) {
      __builtin_trap();
    }
    object = Init(nullptr);
    if (object == nullptr || !object->Initialise(&host, &settings) || !object->Start()) {
      __builtin_trap();
    }
  }
  Vorn::Fuzz::HostServices host;
  Vorn::Fuzz::Settings settings;
  Vorn::Module::Interface* object = nullptr;
};

uint32_t Load32(const std::vector<unsigned char>& record, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// Whether the destination text at `offset` lies inside the working folder: a
// relative path that never steps up and names no placeholder.
bool InsideSandbox(const std::vector<unsigned char>& record, size_t offset) {
  const std::string text(reinterpret_cast<const char*>(record.data() + offset));
  return !text.empty() && text[0] != '/' && text.find("..") == std::string::npos &&
         text.find('$') == std::string::npos && text.find('~') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Module module;
  constexpr size_t kReach = 0x10000 + 64;  // past every 16-bit offset and its fields
  std::vector<unsigned char> record(size + kReach, 0);
  std::memcpy(record.data(), data, size);
  const uint32_t id = Load32(record, Vorn::Events::kHeaderOffset) & Vorn::Events::kIdMask;
  const bool restoreOne = id == Vorn::Events::kRestoreOne &&
                          !InsideSandbox(record, Vorn::Events::kRestoreOneDestination);
  const bool restoreAll = id == Vorn::Events::kRestoreAll &&
                          !InsideSandbox(record, Vorn::Events::kRestoreAllDestination);
  if (restoreOne || restoreAll) {
    const uint32_t list = (Load32(record, 0) & ~Vorn::Events::kIdMask) | Vorn::Events::kList;
    std::memcpy(record.data(), &list, sizeof list);
  }
  // Backups are bounded by the store's limits; the store lives in the sandbox.
  module.object->HandleEvent(record.data());
  return 0;
}

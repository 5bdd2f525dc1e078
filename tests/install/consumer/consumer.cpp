// A host built against the installed package alone: it calls libvorn through
// the installed declarations and loads the installed module as a host does.
// Prints "consumer: ok" and exits 0 when everything answered as it should.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_allocator.h"
#include "host/module_interface.h"
#include "host/tarnel/sha256.h"

namespace {

class Heap final : public Vorn::Host::IHostAllocator {
 public:
  void* Allocate(uint64_t size) override { return std::malloc(static_cast<size_t>(size)); }
  void Free(void* block, uint64_t*) override { std::free(block); }
};

int Fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  Tarnel::Hashes::SHA256 hash;
  if (!hash.Init() || !hash.Update("abc", 3) || !hash.Final()) {
    return Fail("libvorn's SHA-256 failed");
  }
  if (std::strcmp(hash.GetHexDigest(false),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") != 0) {
    return Fail("libvorn's SHA-256 gave a wrong digest");
  }

  void* library = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return Fail(dlerror());
  }
  using InitFunction = Vorn::Module::Interface* (*)(Vorn::Host::IHostAllocator*);
  using UninitFunction = void (*)();
  const auto init = reinterpret_cast<InitFunction>(dlsym(library, "Init"));
  const auto uninit = reinterpret_cast<UninitFunction>(dlsym(library, "Uninit"));
  if (init == nullptr || uninit == nullptr) {
    return Fail("the module does not export Init and Uninit");
  }
  Heap heap;
  Vorn::Module::Interface* module = init(&heap);
  if (module == nullptr) {
    return Fail("Init gave no module object");
  }
  // The events a backup module asks for, in its order.
  const uint32_t expected[] = {403, 400, 401, 402, 0xFFFFFFFF};
  const uint32_t* ids = module->GetEventIds();
  for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    if (ids == nullptr || ids[i] != expected[i]) {
      return Fail("the module asks for other events than a backup module's");
    }
  }
  if (module->Refresh()) {
    return Fail("a module neither initialised nor started says it runs");
  }
  module->Destroy(1);
  uninit();
  dlclose(library);
  std::puts("consumer: ok");
  return 0;
}

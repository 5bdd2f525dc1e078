/*
 * Loads the module and takes its object from creation to release, with failures recorded as test
 * failures rather than thrown. An object from CreateStarted goes back through DestroyAndUninit,
 * which checks the allocator's balance last.
 */
#include "tests/support/module_fixture.h"

#include <gtest/gtest.h>

#include "host/tarnel/path.h"

namespace Vorn::Testing {

std::string ModulePath() { return VORN_MODULE_PATH; }

ModuleFixture::ModuleFixture() {
  std::string error;
  if (!module.Load(ModulePath(), error)) {
    ADD_FAILURE() << error;
  }
  if (!Tarnel::OS::Path::SetProductDirectory(store.Path().c_str())) {
    ADD_FAILURE() << "the store could not be chosen";
  }
}

ModuleFixture::~ModuleFixture() = default;

void* ModuleFixture::CreateStarted() {
  void* object = module.Init()(&allocator);
  EXPECT_NE(object, nullptr);
  if (object == nullptr) {
    return nullptr;
  }
  // The casts matter: CallSlot passes each argument with its own type, so nothing else would
  // convert these to interface pointers.
  EXPECT_TRUE(CallSlot<bool>(object, 9, static_cast<Host::IHostObject*>(&host),
                             static_cast<Host::ISettingsProvider*>(&settings)));
  EXPECT_TRUE(CallSlot<bool>(object, 1));
  return object;
}

void ModuleFixture::DestroyAndUninit(void* object, bool started) {
  if (started) {
    EXPECT_TRUE(CallSlot<bool>(object, 3));
  }
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{1}), object);
  module.Uninit()();
  EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

}  // namespace Vorn::Testing

// Every block of the module must come from the allocator the host gave to Init
// and go back to it: the host's heap may not be the C runtime's, and a block
// freed into the wrong heap corrupts it. The counting allocator aborts the test
// on any block it did not hand out.
#include <gtest/gtest.h>

#include "host/tarnel/path.h"
#include "tests/support/module_fixture.h"

namespace {

using Vorn::Testing::CallSlot;
using Vorn::Testing::ModuleFixture;
namespace HostTool = Vorn::HostTool;

// Runs the whole life of one module object against `allocator` (null: none).
void RunLifeCycle(ModuleFixture& fixture, Vorn::Host::IHostAllocator* allocator) {
  void* object = fixture.module.Init()(allocator);
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&fixture.host),
                             static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings)));
  ASSERT_TRUE(CallSlot<bool>(object, 1));
  for (const HostTool::EventRecord& record :
       {HostTool::MakeListEvent(), HostTool::MakeFileChangeEvent("/nonexistent/file.txt", 1),
        HostTool::MakeRestoreAllEvent(fixture.store.Path())}) {
    CallSlot<bool>(object, 0, static_cast<const void*>(record.data()));
  }
  ASSERT_TRUE(CallSlot<bool>(object, 3));
  ASSERT_EQ(CallSlot<void*>(object, 15, uint32_t{1}), object);
  fixture.module.Uninit()();
}

// Every block the module takes must come from the host allocator and go back
// to it: one that bypassed it, or stayed, is a leak in the host's accounts.
TEST(ModuleAllocator, RoutesEveryBlockThroughTheHostAllocator) {
  ModuleFixture fixture;
  RunLifeCycle(fixture, &fixture.allocator);
  EXPECT_GT(fixture.allocator.Allocations(), 1u);  // the object and its store's blocks
  EXPECT_EQ(fixture.allocator.Allocations(), fixture.allocator.Releases());
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);
}

// Without a host allocator the module must use the runtime's heap, and must
// not keep using an allocator from an earlier Init after its Uninit.
TEST(ModuleAllocator, UsesTheRuntimeHeapWithoutAHostAllocator) {
  ModuleFixture fixture;
  RunLifeCycle(fixture, &fixture.allocator);
  const uint64_t before = fixture.allocator.Allocations();
  RunLifeCycle(fixture, nullptr);
  EXPECT_EQ(fixture.allocator.Allocations(), before);
  EXPECT_EQ(fixture.allocator.Releases(), before);

  // After Uninit a new Init with another allocator works as a first call.
  HostTool::CountingAllocator other;
  RunLifeCycle(fixture, &other);
  EXPECT_GT(other.Allocations(), 0u);
  EXPECT_EQ(other.LiveBlocks(), 0u);
  EXPECT_EQ(fixture.allocator.Allocations(), before);
}

// Each Init must give an object of its own, and null when the host allocator
// has nothing left, never an object half made.
TEST(ModuleAllocator, InitGivesDistinctObjectsAndNullWhenOutOfMemory) {
  ModuleFixture fixture;
  void* first = fixture.module.Init()(&fixture.allocator);
  void* second = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  CallSlot<void*>(first, 15, uint32_t{1});
  CallSlot<void*>(second, 15, uint32_t{1});
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);

  fixture.allocator.FailAfter(0);
  EXPECT_EQ(fixture.module.Init()(&fixture.allocator), nullptr);
  fixture.module.Uninit()();
}

// Running out of memory anywhere must come back as a failed operation, never as
// an exception or a crash in the host, and must leave no block behind.
TEST(ModuleAllocator, SurvivesRunningOutOfMemoryAtEveryAllocation) {
  ModuleFixture fixture;
  bool completed = false;
  for (int64_t granted = 0; !completed && granted < 100000; ++granted) {
    Vorn::Testing::TempDir store;
    EXPECT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    Vorn::Testing::WriteFile(store / "file.txt", "content to back up");
    const HostTool::EventRecord events[] = {HostTool::MakeFileChangeEvent(store / "file.txt", 1),
                                            HostTool::MakeListEvent(),
                                            HostTool::MakeRestoreAllEvent(store.Path()),
                                            HostTool::MakeRestoreOneEvent("0000", store.Path())};

    HostTool::CountingAllocator allocator;
    allocator.FailAfter(granted);
    void* object = fixture.module.Init()(&allocator);
    if (object != nullptr) {
      const bool initialised =
          CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&fixture.host),
                         static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings));
      const bool started = initialised && CallSlot<bool>(object, 1);
      bool backedUp = false;
      if (started) {
        for (const HostTool::EventRecord& record : events) {
          const bool result = CallSlot<bool>(object, 0, static_cast<const void*>(record.data()));
          backedUp = backedUp || (&record == &events[0] && result);
        }
        CallSlot<bool>(object, 3);
      }
      CallSlot<void*>(object, 15, uint32_t{1});
      completed = backedUp && allocator.Allocations() <= static_cast<uint64_t>(granted);
    }
    fixture.module.Uninit()();
    ASSERT_EQ(allocator.LiveBlocks(), 0u) << "after " << granted << " blocks";
    fixture.log.Take();
  }
  EXPECT_TRUE(completed);
}

}  // namespace

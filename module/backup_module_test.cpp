// The host boundary, exercised the way a host uses it: the library is loaded
// with dlopen and every operation is called by its slot number through the
// table pointer, never through the class declaration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/event_records.h"
#include "module/base/log_points.h"
#include "tests/support/module_fixture.h"

namespace {

using Vorn::Testing::CallSlot;
using Vorn::Testing::LogLine;
using Vorn::Testing::ModuleFixture;
namespace HostTool = Vorn::HostTool;

// The entries in numbers, as the host product reads them, and not taken from
// the module's table of log points: these pin the table's numbers.
constexpr uint32_t kModuleFile = 0x72D918C0;
constexpr uint32_t kNotReady = 0x9B693F26;
constexpr uint32_t kNotReadyExtra = 0x4C80B480;

constexpr LogLine kEventNotReady{5, 35, kModuleFile, 0x45DBF538, kNotReady, 18, kNotReadyExtra};
constexpr LogLine kStartWrongState{5, 35, kModuleFile, 0x327E8AC5, 0x3020550F, 52, 0x2B5134D8};
constexpr LogLine kRefreshWrongState{5, 35, kModuleFile, 0x022E0B6C, kNotReady, 60, kNotReadyExtra};
constexpr LogLine kStopWrongState{5, 35, kModuleFile, 0xECBE2D48, kNotReady, 67, kNotReadyExtra};
constexpr LogLine kInitialiseWrongState{5,          35,  kModuleFile, 0x990DE47D,
                                        0x58431D32, 104, 0x6827D1C1};
constexpr LogLine kInitialiseHostNull{5, 35, kModuleFile, 0x990DE47D, 0x058E8AA1, 105, 0x04D42F47};
constexpr LogLine kInitialiseFailed{5, 35, kModuleFile, 0x990DE47D, 0xF3245E09, 106, 0xEEA1634E};
constexpr LogLine kSettingsNull{5, 35, 0xC642E257, 0x96DE1F93, 0x5F42F1CD, 12, 0x49BF1ED6};
constexpr LogLine kIsReady1{5, 35, kModuleFile, 0x952B734D, kNotReady, 113, kNotReadyExtra};
constexpr LogLine kIsReady2{5, 35, kModuleFile, 0xC277897A, kNotReady, 119, kNotReadyExtra};
constexpr LogLine kIsReady3{5, 35, kModuleFile, 0xEE6004AA, kNotReady, 125, kNotReadyExtra};

// A store initialised without exclusion lists logs each unset list as it reads
// it; those entries are checked with the lists, not here.
std::vector<LogLine> WithoutListReading(std::vector<LogLine> lines) {
  std::erase_if(lines, [](const LogLine& line) {
    return line.fileId == Vorn::kCanonicalSource.fileId ||
           line.fileId == Vorn::kListSettingSource.fileId ||
           line.fileId == Vorn::kExclusionsSource.fileId;
  });
  return lines;
}

bool Event(void* object, const HostTool::EventRecord& record) {
  return CallSlot<bool>(object, 0, static_cast<const void*>(record.data()));
}

class ModuleBoundary : public ::testing::Test {
 protected:
  ModuleFixture fixture;
};

// A host reads the event list once and delivers only what it names; a wrong or
// unterminated list loses events or reads past the table.
TEST_F(ModuleBoundary, ListsItsEventsAndAnswersTheInterfaceQuery) {
  void* object = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(object, nullptr);
  const auto* ids = CallSlot<const uint32_t*>(object, 7);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5),
            (std::vector<uint32_t>{403, 400, 401, 402, 0xFFFFFFFF}));

  // The backup interface lies directly after the table pointer.
  EXPECT_EQ(CallSlot<void*>(object, 8, uint32_t{29}), static_cast<char*>(object) + sizeof(void*));
  EXPECT_EQ(CallSlot<void*>(object, 8, uint32_t{28}), nullptr);

  EXPECT_TRUE(CallSlot<bool>(object, 4));
  CallSlot<void>(object, 5);
  EXPECT_TRUE(CallSlot<bool>(object, 6));
  EXPECT_EQ(CallSlot<uint64_t>(object, 13), 0u);
  EXPECT_FALSE(CallSlot<bool>(object, 14));
  EXPECT_EQ(fixture.log.Take(), std::vector<LogLine>{});
  fixture.DestroyAndUninit(object, false);
}

// Each operation is allowed in one state only; one accepted in the wrong state
// would let events reach a store that was never set up.
TEST_F(ModuleBoundary, FollowsTheLifeCycle) {
  void* object = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(object, nullptr);
  auto* host = static_cast<Vorn::Host::IHostObject*>(&fixture.host);
  auto* settings = static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings);
  const HostTool::EventRecord list = HostTool::MakeListEvent();

  const struct {
    const char* step;
    std::function<bool()> call;
    bool expected;
    std::vector<LogLine> log;
  } steps[] = {
      {"event before Initialise", [&] { return Event(object, list); }, false, {kEventNotReady}},
      {"Start before Initialise",
       [&] { return CallSlot<bool>(object, 1); },
       false,
       {kStartWrongState}},
      {"Refresh before Initialise",
       [&] { return CallSlot<bool>(object, 2); },
       false,
       {kRefreshWrongState}},
      {"Stop before Initialise",
       [&] { return CallSlot<bool>(object, 3); },
       false,
       {kStopWrongState}},
      {"IsReady1", [&] { return CallSlot<bool>(object, 10); }, false, {kIsReady1}},
      {"IsReady2", [&] { return CallSlot<bool>(object, 11); }, false, {kIsReady2}},
      {"IsReady3", [&] { return CallSlot<bool>(object, 12); }, false, {kIsReady3}},
      {"Initialise without host object",
       [&] {
         return CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(nullptr), settings);
       },
       false,
       {kInitialiseHostNull}},
      {"Initialise without settings",
       [&] {
         return CallSlot<bool>(object, 9, host,
                               static_cast<Vorn::Host::ISettingsProvider*>(nullptr));
       },
       false,
       {kSettingsNull, kInitialiseFailed}},
      {"Initialise", [&] { return CallSlot<bool>(object, 9, host, settings); }, true, {}},
      {"Initialise twice",
       [&] { return CallSlot<bool>(object, 9, host, settings); },
       false,
       {kInitialiseWrongState}},
      {"event before Start", [&] { return Event(object, list); }, false, {kEventNotReady}},
      {"Refresh before Start",
       [&] { return CallSlot<bool>(object, 2); },
       false,
       {kRefreshWrongState}},
      {"Start", [&] { return CallSlot<bool>(object, 1); }, true, {}},
      {"Start twice", [&] { return CallSlot<bool>(object, 1); }, false, {kStartWrongState}},
      {"Refresh", [&] { return CallSlot<bool>(object, 2); }, true, {}},
      {"IsReady1 started", [&] { return CallSlot<bool>(object, 10); }, true, {}},
      {"IsReady2 started", [&] { return CallSlot<bool>(object, 11); }, true, {}},
      {"IsReady3 started", [&] { return CallSlot<bool>(object, 12); }, true, {}},
      {"Stop", [&] { return CallSlot<bool>(object, 3); }, true, {}},
      {"Stop twice", [&] { return CallSlot<bool>(object, 3); }, false, {kStopWrongState}},
      {"Start after Stop", [&] { return CallSlot<bool>(object, 1); }, false, {kStartWrongState}},
      {"event after Stop", [&] { return Event(object, list); }, false, {kEventNotReady}},
      {"Initialise after Stop",
       [&] { return CallSlot<bool>(object, 9, host, settings); },
       true,
       {}},
      {"Start again", [&] { return CallSlot<bool>(object, 1); }, true, {}},
  };
  fixture.log.Take();
  for (const auto& step : steps) {
    EXPECT_EQ(step.call(), step.expected) << step.step;
    EXPECT_EQ(WithoutListReading(fixture.log.Take()), step.log) << step.step;
  }
  fixture.DestroyAndUninit(object, true);
}

// Only bits 0-9 of the header name the event; a module that read the whole
// word would drop events whose header carries flags.
TEST_F(ModuleBoundary, DispatchesOnTheLowTenBitsOnly) {
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);
  fixture.log.Take();

  const bool plain = Event(object, HostTool::MakeListEvent());
  const std::vector<LogLine> plainLog = fixture.log.Take();
  const bool flagged = Event(object, HostTool::MakeBareEvent(1024 + 400));
  EXPECT_EQ(flagged, plain);
  EXPECT_EQ(fixture.log.Take(), plainLog);

  for (uint32_t header : {0u, 399u, 404u, 1023u, 1024u + 403u + 1u}) {
    EXPECT_FALSE(Event(object, HostTool::MakeBareEvent(header))) << header;
    EXPECT_EQ(fixture.log.Take(), std::vector<LogLine>{}) << header;
  }
  EXPECT_FALSE(CallSlot<bool>(object, 0, static_cast<const void*>(nullptr)));

  // Fields at odd addresses: the record is read byte by byte.
  const HostTool::EventRecord record = HostTool::MakeFileChangeEvent("", 1);
  std::vector<unsigned char> shifted(record.size() + 1);
  std::memcpy(shifted.data() + 1, record.data(), record.size());
  const bool aligned = Event(object, record);
  const std::vector<LogLine> alignedLog = fixture.log.Take();
  EXPECT_EQ(CallSlot<bool>(object, 0, static_cast<const void*>(shifted.data() + 1)), aligned);
  EXPECT_EQ(fixture.log.Take(), alignedLog);
  fixture.DestroyAndUninit(object, true);
}

// After Stop the host may initialise the same object again; the store it finds
// on disk is its own, and not one backup of it may be lost to the reload.
TEST_F(ModuleBoundary, InitialisingAgainAfterStopKeepsTheStore) {
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);
  const std::string file = fixture.store / "kept.txt";
  Vorn::Testing::WriteFile(file, "keep this");
  ASSERT_TRUE(Event(object, HostTool::MakeFileChangeEvent(file, 1)));
  const std::vector<std::string> before = Vorn::Testing::ListDirectory(fixture.store / "backup");
  ASSERT_EQ(before.size(), 1u);

  ASSERT_TRUE(CallSlot<bool>(object, 3));
  ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&fixture.host),
                             static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings)));
  ASSERT_TRUE(CallSlot<bool>(object, 1));
  EXPECT_EQ(Vorn::Testing::ListDirectory(fixture.store / "backup"), before);
  fixture.host.TakeReports();
  ASSERT_TRUE(Event(object, HostTool::MakeListEvent()));
  const auto reports = fixture.host.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].json.find(before[0]), std::string::npos) << reports[0].json;
  fixture.DestroyAndUninit(object, true);
}

// Slot 15 with bit 0 clear must leave the block to its owner; with bit 0 set
// it must hand it back, and to the allocator that gave it.
TEST_F(ModuleBoundary, DestroysWithOrWithoutReleasing) {
  void* object = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{0}), object);
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 1u);
  EXPECT_TRUE(fixture.allocator.Owns(object));
  uint64_t zero = 0;
  fixture.allocator.Free(object, &zero);

  void* second = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CallSlot<void*>(second, 15, uint32_t{1}), second);
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);
  fixture.module.Uninit()();
}

// After slot 15 with bit 0 clear the object kept the module's own table, so a
// host that released the block through slot 15, as the interface allows,
// destroyed the store a second time (a double free). The interface's table
// must be left in place: its slot 15 only releases the block.
TEST_F(ModuleBoundary, AfterDestroyingWithoutReleasingOnlyTheBlockIsLeft) {
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);
  const std::string file = fixture.store / "a.txt";
  Vorn::Testing::WriteFile(file, "held by the index");
  ASSERT_TRUE(Event(object, HostTool::MakeFileChangeEvent(file, 1)));
  ASSERT_TRUE(CallSlot<bool>(object, 3));
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{0}), object);
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 1u);
  fixture.log.Take();

  // The interface's defaults, and no slot that reaches the destroyed store.
  EXPECT_TRUE(CallSlot<bool>(object, 10));
  EXPECT_FALSE(CallSlot<bool>(object, 11));
  EXPECT_FALSE(CallSlot<bool>(object, 12));
  EXPECT_FALSE(CallSlot<bool>(object, 14));
  EXPECT_FALSE(Event(object, HostTool::MakeListEvent()));
  EXPECT_FALSE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&fixture.host),
                              static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings)));
  EXPECT_EQ(CallSlot<void*>(object, 8, uint32_t{29}), nullptr);
  EXPECT_EQ(*CallSlot<const uint32_t*>(object, 7), 0xFFFFFFFFu);
  EXPECT_TRUE(fixture.host.TakeReports().empty());
  EXPECT_EQ(fixture.log.Take(), std::vector<LogLine>{});

  // Bit 0 clear again changes nothing; bit 0 set hands the block back.
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{0}), object);
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 1u);
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{1}), object);
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);
  fixture.module.Uninit()();
}

// A host whose report channel holds every list report until the test opens
// it, so that an event stays inside the module for as long as the test needs.
class GatedHost final : public Vorn::Host::IHostObject, public Vorn::Host::IReportChannel {
 public:
  Vorn::Host::IReportChannel* GetReportChannel() override { return this; }
  bool SendMessage(uint32_t /*type*/, const Tarnel::Utils::TreeContainer* /*tree*/,
                   uint64_t /*reserved1*/, uint64_t /*reserved2*/,
                   uint64_t /*reserved3*/) override {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    return true;
  }
  void WaitUntilEntered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  void Open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lock(mutex);
    return open;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

// An event that was under way when Stop or slot 15 was called went on after
// the call returned: Stop let it reach the store afterwards, and destruction
// freed the store under it. Both must wait for every event that entered
// before them, the ones still waiting for the event mutex included.
TEST_F(ModuleBoundary, StopAndDestroyWaitForEventsUnderWay) {
  GatedHost gated;
  auto* settings = static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings);
  void* object = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(object, nullptr);
  const std::string file = fixture.store / "late.txt";
  const std::string backups = fixture.store / "backup";
  for (const uint32_t endSlot : {3u, 15u}) {
    ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&gated), settings));
    ASSERT_TRUE(CallSlot<bool>(object, 1));
    gated.Open(false);
    Vorn::Testing::WriteFile(file, "written for slot " + std::to_string(endSlot));
    std::thread listing([&] { Event(object, HostTool::MakeListEvent()); });
    gated.WaitUntilEntered(endSlot == 3u ? 1 : 2);
    // Passes the readiness check, then waits for the mutex the list holds.
    std::thread backup([&] { Event(object, HostTool::MakeFileChangeEvent(file, 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::atomic<bool> endedWhileHeld{false};
    std::vector<std::string> atEnd;
    std::thread ending([&] {
      if (endSlot == 3u) {
        EXPECT_TRUE(CallSlot<bool>(object, 3));
      } else {
        EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{0}), object);
      }
      endedWhileHeld = !gated.IsOpen();
      atEnd = Vorn::Testing::ListDirectory(backups);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gated.Open(true);
    ending.join();
    listing.join();
    backup.join();
    EXPECT_FALSE(endedWhileHeld) << endSlot;
    EXPECT_EQ(Vorn::Testing::ListDirectory(backups), atEnd) << endSlot;
  }
  EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{1}), object);
  fixture.module.Uninit()();
  EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);
}

// A host frees the object's block through slot 15 while another thread's
// event is still on its way through the module. Should the destruction not
// wait for that event, the event goes on in memory the host has freed (which
// AddressSanitizer reports); a destroyed mutex in a block still held would
// seem to work.
TEST_F(ModuleBoundary, DestroyThatFreesTheBlockWaitsForEventsUnderWay) {
  auto* settings = static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings);
  for (int round = 0; round < 5; ++round) {
    GatedHost gated;
    void* object = fixture.module.Init()(&fixture.allocator);
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&gated), settings));
    ASSERT_TRUE(CallSlot<bool>(object, 1));
    std::thread holding([&] { Event(object, HostTool::MakeListEvent()); });
    gated.WaitUntilEntered(1);
    // The destruction queues for the event mutex first, a second list after it.
    std::thread destroying([&] { EXPECT_EQ(CallSlot<void*>(object, 15, uint32_t{1}), object); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread waiting([&] { Event(object, HostTool::MakeListEvent()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gated.Open(true);
    holding.join();
    waiting.join();
    destroying.join();
    EXPECT_EQ(fixture.allocator.LiveBlocks(), 0u);
    fixture.module.Uninit()();
  }
}

}  // namespace

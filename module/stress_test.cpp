// Many host threads against one module: events of every kind at once, the way
// a host delivers them. The event mutex must keep the store whole: afterwards
// the index and the directory agree, and a fresh load finds every container
// valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/container.h"
#include "backup/manager.h"
#include "tests/support/container_fixture.h"
#include "tests/support/module_fixture.h"

namespace {

using Vorn::Testing::CallSlot;
using Vorn::Testing::ModuleFixture;
namespace HostTool = Vorn::HostTool;

std::vector<std::string> ListedDigests(ModuleFixture& fixture, void* object) {
  fixture.host.TakeReports();
  const HostTool::EventRecord list = HostTool::MakeListEvent();
  EXPECT_TRUE(CallSlot<bool>(object, 0, static_cast<const void*>(list.data())));
  const auto reports = fixture.host.TakeReports();
  std::vector<std::string> digests;
  if (reports.empty()) {
    return digests;
  }
  const nlohmann::json document = nlohmann::json::parse(reports.back().json);
  if (document.contains("body")) {
    for (const nlohmann::json& element : document["body"]) {
      digests.push_back(element["SHA256"]);
    }
  }
  return digests;
}

// The digests the list event reports, sorted.
std::vector<std::string> SortedListing(ModuleFixture& fixture, void* object) {
  std::vector<std::string> digests = ListedDigests(fixture, object);
  std::sort(digests.begin(), digests.end());
  return digests;
}

// Stops the module, initialises and starts it again: the load must find
// exactly the backups `listed` (sorted), every container valid, none lost.
void ExpectAFreshLoadFinds(ModuleFixture& fixture, void* object,
                           const std::vector<std::string>& listed) {
  ASSERT_TRUE(CallSlot<bool>(object, 3));
  ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&fixture.host),
                             static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings)));
  ASSERT_TRUE(CallSlot<bool>(object, 1));
  EXPECT_EQ(SortedListing(fixture, object), listed);
}

// Events from many host threads at once must not corrupt the index: afterwards
// the list stays within its limit, agrees with the backup directory, and is
// what a fresh start loads from it.
TEST(ModuleStress, ManyHostThreadsKeepTheStoreWhole) {
  ModuleFixture fixture;
  // Enough evictions to race with.
  fixture.settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 25);
  const std::string files = fixture.store / "files";
  const std::string restored = fixture.store / "restored";
  std::filesystem::create_directories(files);
  std::filesystem::create_directories(restored);
  constexpr int kFiles = 16;
  for (int i = 0; i < kFiles; ++i) {
    Vorn::Testing::WriteFile(files + "/f" + std::to_string(i), "initial " + std::to_string(i));
  }
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);

  constexpr int kThreads = 8;
  constexpr int kEventsPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t + 1));
      for (int i = 0; i < kEventsPerThread; ++i) {
        const std::string file = files + "/f" + std::to_string(random() % kFiles);
        HostTool::EventRecord record;
        switch (random() % 6) {
          case 0:
            record = HostTool::MakeListEvent();
            break;
          case 1:
            record = HostTool::MakeRestoreAllEvent(restored);
            break;
          case 2:
            record = HostTool::MakeRestoreOneEvent(std::string(64, 'a'), restored);
            break;
          default:
            // New content now and then, so that backups, duplicates and
            // evictions all happen.
            if (random() % 2 == 0) {
              Vorn::Testing::WriteFile(file, "t" + std::to_string(t) + " i" + std::to_string(i));
            }
            record = HostTool::MakeFileChangeEvent(file, 1);
            break;
        }
        CallSlot<bool>(object, 0, static_cast<const void*>(record.data()));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> listed = SortedListing(fixture, object);
  EXPECT_FALSE(listed.empty());
  EXPECT_LE(listed.size(), 25u);
  EXPECT_EQ(Vorn::Testing::ListDirectory(fixture.store / "backup"), listed);

  // A fresh load must find the same store: every container valid, none lost.
  ExpectAFreshLoadFinds(fixture, object, listed);
  fixture.DestroyAndUninit(object, true);
}

// With threads of its own granted, the module checks a large store ahead on
// several of them at load, and reads and writes large files beside their
// hash, while host threads back up, restore and list at once. The store must
// stay whole, every block must come back to the host allocator, and (under
// ThreadSanitizer) none of those threads may race with another.
TEST(ModuleStress, ThreadsOfItsOwnKeepTheStoreWhole) {
  using Vorn::Backup::Manager;
  ModuleFixture fixture;
  fixture.settings.SetUInt32(Manager::kWorkerThreadsId, 4);
  fixture.settings.SetUInt32(Manager::kMaxBackupCountId, 400);
  fixture.settings.SetUInt64(Manager::kMaxTotalSizeId, 256 << 20);
  fixture.settings.SetUInt64(Manager::kMaxFileSizeId, 4 << 20);
  const std::string backups = fixture.store / "backup";
  std::filesystem::create_directories(backups);
  constexpr uint32_t kHeld = 300;  // enough for the load to share out
  for (uint32_t i = 0; i < kHeld; ++i) {
    const std::string content = Vorn::Testing::Content(i + 1, 200);
    Vorn::Testing::WriteFile(backups + "/" + Vorn::Testing::HexDigest(content),
                             Vorn::Testing::ContainerBytes("f", "/p/f", content));
  }
  const std::string files = fixture.store / "files";
  const std::string restored = fixture.store / "restored";
  std::filesystem::create_directories(files);
  std::filesystem::create_directories(restored);
  constexpr int kFiles = 3;
  constexpr size_t kLarge = Vorn::Backup::kOverlapMinimum + 300000;
  std::vector<std::string> digests;
  for (int i = 0; i < kFiles; ++i) {
    const std::string content = Vorn::Testing::Content(1000 + static_cast<uint32_t>(i), kLarge);
    Vorn::Testing::WriteFile(files + "/f" + std::to_string(i), content);
    digests.push_back(Vorn::Testing::HexDigest(content));
  }
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(ListedDigests(fixture, object).size(), kHeld);

  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const int n = (t + i) % kFiles;
        HostTool::EventRecord record;
        switch ((t + i) % 4) {
          case 0:
            record = HostTool::MakeRestoreOneEvent(digests[static_cast<size_t>(n)], restored);
            break;
          case 1:
            record = HostTool::MakeListEvent();
            break;
          default:
            // The first backup of each file copies it; the later ones find
            // it held after a hash pass.
            record = HostTool::MakeFileChangeEvent(files + "/f" + std::to_string(n), 1);
            break;
        }
        CallSlot<bool>(object, 0, static_cast<const void*>(record.data()));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> listed = SortedListing(fixture, object);
  EXPECT_EQ(listed.size(), kHeld + kFiles);
  EXPECT_EQ(Vorn::Testing::ListDirectory(backups), listed);

  // A fresh load, checked ahead again, finds the same store.
  ExpectAFreshLoadFinds(fixture, object, listed);
  fixture.DestroyAndUninit(object, true);
}

// The host stops, initialises and starts the module again while its threads
// keep sending events. An event that had passed the readiness check before a
// Stop ran on after it, at the same time as the next initialisation set up the
// store anew; every life-cycle step must wait for the events under way.
TEST(ModuleStress, LifeCycleCyclesWhileEightThreadsSendEvents) {
  ModuleFixture fixture;
  fixture.settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, 10);
  const std::string files = fixture.store / "files";
  std::filesystem::create_directories(files);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    Vorn::Testing::WriteFile(files + "/f" + std::to_string(i), "initial " + std::to_string(i));
  }
  void* object = fixture.CreateStarted();
  ASSERT_NE(object, nullptr);
  auto* host = static_cast<Vorn::Host::IHostObject*>(&fixture.host);
  auto* settings = static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings);

  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t + 100));
      for (int i = 0; !done; ++i) {
        const std::string file = files + "/f" + std::to_string(random() % kFiles);
        HostTool::EventRecord record;
        if (random() % 4 == 0) {
          record = HostTool::MakeListEvent();
        } else {
          if (random() % 2 == 0) {
            Vorn::Testing::WriteFile(file, "t" + std::to_string(t) + " i" + std::to_string(i));
          }
          record = HostTool::MakeFileChangeEvent(file, 1);
        }
        if (CallSlot<bool>(object, 0, static_cast<const void*>(record.data()))) {
          ++accepted;
        }
      }
    });
  }
  constexpr int kCycles = 40;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    EXPECT_TRUE(CallSlot<bool>(object, 2)) << cycle;
    EXPECT_TRUE(CallSlot<bool>(object, 3)) << cycle;
    EXPECT_FALSE(CallSlot<bool>(object, 10)) << cycle;
    EXPECT_TRUE(CallSlot<bool>(object, 9, host, settings)) << cycle;
    EXPECT_TRUE(CallSlot<bool>(object, 1)) << cycle;
    std::this_thread::yield();
  }
  done = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_GT(accepted.load(), 0);

  const std::vector<std::string> listed = SortedListing(fixture, object);
  EXPECT_LE(listed.size(), 10u);
  EXPECT_EQ(Vorn::Testing::ListDirectory(fixture.store / "backup"), listed);
  fixture.DestroyAndUninit(object, true);
}

// The host object of the next test: while the module hands it a list report,
// that is inside event 400, it has a second host thread deliver a backup and
// waits a while for it to return.
class InterleavingHost final : public Vorn::Host::IHostObject, public Vorn::Host::IReportChannel {
 public:
  Vorn::Host::IReportChannel* GetReportChannel() override { return this; }
  bool SendMessage(uint32_t type, const Tarnel::Utils::TreeContainer* tree, uint64_t reserved1,
                   uint64_t reserved2, uint64_t reserved3) override {
    const bool taken = reports.SendMessage(type, tree, reserved1, reserved2, reserved3);
    if (!competing) {
      return taken;
    }
    const std::function<void()> start = std::move(competing);
    competing = nullptr;
    start();
    // What the report lists and what the store holds while the event that
    // made the report is still running must be one and the same.
    std::unique_lock lock(mutex);
    returned.wait_for(lock, std::chrono::milliseconds(300), [this] { return competingReturned; });
    listedInside = ListedIn(reports.TakeReports().back().json);
    heldInside = Vorn::Testing::ListDirectory(backupDirectory);
    return taken;
  }

  static std::vector<std::string> ListedIn(const std::string& json) {
    std::vector<std::string> digests;
    const nlohmann::json document = nlohmann::json::parse(json);
    if (document.contains("body")) {
      for (const nlohmann::json& element : document["body"]) {
        digests.push_back(element["SHA256"]);
      }
    }
    std::sort(digests.begin(), digests.end());
    return digests;
  }

  HostTool::HostServices reports;
  std::string backupDirectory;
  std::function<void()> competing;  // starts the second host thread; run once
  std::mutex mutex;
  std::condition_variable returned;
  bool competingReturned = false;
  std::vector<std::string> listedInside;
  std::vector<std::string> heldInside;
};

// One event at a time, whatever the timing: while event 400 runs, a backup
// that a second host thread delivers must wait, so the index that the report
// was made from is still the store's when the report reaches the host. Without
// the event mutex the backup completes inside the report, every time.
TEST(ModuleStress, AnEventSeesTheIndexUnchangedUntilItReturns) {
  ModuleFixture fixture;
  InterleavingHost host;
  host.backupDirectory = fixture.store / "backup";
  const std::string file = fixture.store / "new.txt";
  Vorn::Testing::WriteFile(file, "backed up by the second thread");
  void* object = fixture.module.Init()(&fixture.allocator);
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(CallSlot<bool>(object, 9, static_cast<Vorn::Host::IHostObject*>(&host),
                             static_cast<Vorn::Host::ISettingsProvider*>(&fixture.settings)));
  ASSERT_TRUE(CallSlot<bool>(object, 1));

  std::thread second;
  host.competing = [&] {
    second = std::thread([&] {
      const HostTool::EventRecord backup = HostTool::MakeFileChangeEvent(file, 1);
      EXPECT_TRUE(CallSlot<bool>(object, 0, static_cast<const void*>(backup.data())));
      std::lock_guard lock(host.mutex);
      host.competingReturned = true;
      host.returned.notify_all();
    });
  };
  const HostTool::EventRecord list = HostTool::MakeListEvent();
  EXPECT_TRUE(CallSlot<bool>(object, 0, static_cast<const void*>(list.data())));
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_EQ(host.listedInside, host.heldInside);
  EXPECT_EQ(host.listedInside.size(), 0u);
  EXPECT_EQ(Vorn::Testing::ListDirectory(host.backupDirectory).size(), 1u);
  fixture.DestroyAndUninit(object, true);
}

}  // namespace

// Sweeps over the file operations of the store in the manner of a countdown:
// something happens at call N, for N = 1, 2, ... until a run completes without
// reaching it, and the store is checked after each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "core/testing/fault_control.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::TempDir;
namespace Testing = Tarnel::Testing;

std::vector<std::string> Digests(const Manager& manager) {
  std::vector<std::string> digests;
  for (const Manager::FileMetadata& record : manager.Entries()) {
    digests.push_back(record.sha256);
  }
  return digests;
}

// A file that grows past the file-size limit at any point of its backup (after
// its size was checked, while it is opened, while it is copied) is never
// stored over the limit: the backup is refused, or what is stored is within
// the limit and loads again.
TEST(FaultSweep, AFileGrowingDuringItsBackupIsNeverStoredOverTheLimit) {
  constexpr uint64_t kLimit = 1000;
  TempDir temp;
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory((temp / "product").c_str()));
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  settings.SetUInt64(Manager::kMaxFileSizeId, kLimit);
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  Manager manager;
  ASSERT_TRUE(manager.Init(&host, &settings));
  const std::string source = temp / "growing.bin";

  uint64_t points = 0;
  uint64_t refused = 0;
  uint64_t overLimit = 0;
  bool fired = true;
  for (uint64_t n = 1; fired; ++n) {
    Vorn::Testing::WriteFile(source, Content(static_cast<uint32_t>(n), kLimit - 100));
    const size_t before = manager.Entries().size();
    Testing::ArmHook(Testing::kOpen | Testing::kSize | Testing::kRead | Testing::kStat, n,
                     [&source] {
                       std::ofstream(source, std::ios::binary | std::ios::app)
                           << std::string(300, 'g');
                     });
    const bool stored = manager.FeedFile(source);
    fired = Testing::FaultFired();
    Testing::ClearFault();
    ++points;
    if (!stored) {
      ++refused;
      EXPECT_EQ(manager.Entries().size(), before) << n;
    } else if (manager.Entries().back().size > kLimit) {
      ++overLimit;
      ADD_FAILURE() << "stored " << manager.Entries().back().size << " bytes at point " << n;
    }
    std::vector<std::string> expected = Digests(manager);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDirectory(manager.BackupDirectory()), expected) << n;
  }
  // What was stored loads again, every container of it.
  const std::vector<std::string> held = Digests(manager);
  Manager restarted;
  ASSERT_TRUE(restarted.Init(&host, &settings));
  EXPECT_EQ(Digests(restarted), held);
  std::printf(
      "growth during a backup: %llu points tried, %llu refused, stored over the limit "
      "%llu, lost at reload %zu\n",
      static_cast<unsigned long long>(points), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(overLimit), held.size() - Digests(restarted).size());
}

// Every event, with each file operation failed or shortened in turn, once and
// from then on: a transient error deletes no backup (but the oldest, which a
// new backup evicts to make room before its own step fails), leaves no
// temporary in the store or in a destination, keeps the index and the
// directory in agreement, and loses nothing a fresh load would find.
TEST(FaultSweep, EveryTransientFaultInAnEventDeletesNothing) {
  constexpr uint32_t kLimit = 3;
  TempDir temp;
  const std::string sources = temp / "sources";
  std::filesystem::create_directories(sources);
  std::vector<std::string> contents;
  for (uint32_t i = 0; i < 5; ++i) {
    contents.push_back(Content(400 + i, 9000 + 4000 * i));
    Vorn::Testing::WriteFile(sources + "/f" + std::to_string(i), contents.back());
  }
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  settings.SetUInt32(Manager::kMaxBackupCountId, kLimit);
  // The store every run starts from, made once and copied: three backups, at
  // the limit, apart in time so that a load keeps their order (the file
  // system stamps them only to its clock tick).
  TempDir model;
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(model.Path().c_str()));
  std::vector<std::string> base;
  {
    Manager manager;
    ASSERT_TRUE(manager.Init(&host, &settings));
    for (uint32_t i = 0; i < kLimit; ++i) {
      ASSERT_TRUE(manager.FeedFile(sources + "/f" + std::to_string(i)));
      base.push_back(HexDigest(contents[i]));
    }
  }
  const auto copyStore = [&](const std::string& product) {
    std::filesystem::create_directories(product + "/backup");
    for (size_t i = 0; i < base.size(); ++i) {
      const std::string target = product + "/backup/" + base[i];
      std::filesystem::copy_file(model / ("backup/" + base[i]), target);
      const timespec times[2] = {{static_cast<time_t>(1000 + i), 0},
                                 {static_cast<time_t>(1000 + i), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    }
  };

  enum class Event { kNewBackup, kHeldBackup, kRestoreOne, kRestoreAll, kList };
  const struct {
    const char* name;
    Event event;
  } events[] = {{"403 new content", Event::kNewBackup},
                {"403 content held", Event::kHeldBackup},
                {"401", Event::kRestoreOne},
                {"402", Event::kRestoreAll},
                {"400", Event::kList}};
  uint64_t points = 0;
  uint64_t deleted = 0;
  uint64_t leftovers = 0;
  for (const auto& event : events) {
    for (const bool persistent : {false, true}) {
      for (const Testing::FaultAction action :
           {Testing::FaultAction::kFail, Testing::FaultAction::kShort}) {
        bool fired = true;
        for (uint64_t n = 1; fired; ++n) {
          const std::string context = std::string(event.name) + " n=" + std::to_string(n) +
                                      (persistent ? " persistent" : "") +
                                      (action == Testing::FaultAction::kShort ? " short" : "");
          TempDir store;
          copyStore(store.Path());
          ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
          const std::string destination = store / "out";
          std::filesystem::create_directories(destination);
          Vorn::Testing::WriteFile(destination + "/f0", "the user's file");
          auto running = std::make_unique<Manager>();
          Manager& manager = *running;
          ASSERT_TRUE(manager.Init(&host, &settings));
          ASSERT_EQ(Digests(manager), base);
          const std::vector<std::string> before = Digests(manager);

          Testing::ArmFault(Testing::kAnyOperation, n, action, persistent);
          bool succeeded = false;
          switch (event.event) {
            case Event::kNewBackup:
              succeeded = manager.BackupRequest(sources + "/f4", 1);
              break;
            case Event::kHeldBackup:
              succeeded = manager.BackupRequest(sources + "/f1", 1);
              break;
            case Event::kRestoreOne:
              succeeded = manager.RestoreByDigest(before.back(), destination);
              break;
            case Event::kRestoreAll:
              succeeded = manager.RestoreAll(destination);
              break;
            case Event::kList:
              succeeded = manager.ReportList();
              break;
          }
          fired = Testing::FaultFired();
          Testing::ClearFault();
          // The run that reached no fault is the event as it goes normally.
          if (!fired) {
            EXPECT_TRUE(succeeded) << "with no fault fired";
          }
          points += fired ? 1u : 0u;

          // Nothing of the store's is gone but what the new backup evicted.
          const std::vector<std::string> after = Digests(manager);
          for (size_t i = 0; i < before.size(); ++i) {
            const bool evictable = event.event == Event::kNewBackup && i == 0;
            if (!evictable && std::find(after.begin(), after.end(), before[i]) == after.end()) {
              ++deleted;
              ADD_FAILURE() << context << ": backup " << i << " deleted";
            }
          }
          // Besides the index the directory may hold only what a failed
          // deletion could not remove: the evicted container, the new one
          // whose move was not made durable, and, while every operation
          // fails, the temporary container. The next load clears them.
          std::vector<std::string> tolerated;
          if (event.event == Event::kNewBackup) {
            tolerated = {before.front(), HexDigest(contents[4])};
          }
          for (const std::string& name : ListDirectory(manager.BackupDirectory())) {
            const bool indexed = std::find(after.begin(), after.end(), name) != after.end();
            const bool temporary = persistent && name.rfind(Manager::kTemporaryPrefix, 0) == 0;
            if (!indexed && !temporary &&
                std::find(tolerated.begin(), tolerated.end(), name) == tolerated.end()) {
              ++leftovers;
              ADD_FAILURE() << context << ": " << name << " left in the backup directory";
            }
          }
          // A destination holds whole files only under the files' names: the
          // user's, or restored ones; while every operation fails, a restore
          // may not be able to remove its temporary.
          for (const std::string& name : ListDirectory(destination)) {
            const std::string bytes = Vorn::Testing::ReadFile(destination + "/" + name);
            const bool original = name.size() == 2 && name[0] == 'f';
            const bool whole = (name == "f0" && bytes == "the user's file") ||
                               std::find(contents.begin(), contents.end(), bytes) != contents.end();
            if (!whole && (original || !persistent)) {
              ++leftovers;
              ADD_FAILURE() << context << ": " << name << " left in the destination";
            }
          }
          // A fresh load finds every backup of the index, at most the one
          // whose backup was reported as failed besides, and nothing else.
          running.reset();
          Manager restarted;
          ASSERT_TRUE(restarted.Init(&host, &settings));
          std::vector<std::string> reloaded = Digests(restarted);
          // A new backup that failed but could not be removed, because every
          // operation failed, is found by the load and evicts the oldest, as
          // its success would have.
          const bool failedBackupFound =
              event.event == Event::kNewBackup &&
              std::find(reloaded.begin(), reloaded.end(), HexDigest(contents[4])) != reloaded.end();
          for (const std::string& digest : after) {
            if (!(failedBackupFound && digest == before.front())) {
              EXPECT_NE(std::find(reloaded.begin(), reloaded.end(), digest), reloaded.end())
                  << context << ": lost at the next load";
            }
          }
          for (const std::string& digest : reloaded) {
            EXPECT_TRUE(std::find(after.begin(), after.end(), digest) != after.end() ||
                        (event.event == Event::kNewBackup && digest == HexDigest(contents[4])))
                << context << ": the next load indexed " << digest;
          }
          std::sort(reloaded.begin(), reloaded.end());
          EXPECT_EQ(ListDirectory(restarted.BackupDirectory()), reloaded) << context;
        }
      }
    }
  }
  std::printf(
      "events under transient faults: %llu fault points tried, %llu backups deleted, "
      "%llu temporaries or strays left\n",
      static_cast<unsigned long long>(points), static_cast<unsigned long long>(deleted),
      static_cast<unsigned long long>(leftovers));
}

}  // namespace

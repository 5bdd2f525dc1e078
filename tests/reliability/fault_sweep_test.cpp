// Sweeps over the file operations of the store in the manner of a countdown:
// something happens at call N, for N = 1, 2, ... until a run completes without
// reaching it, and the store is checked after each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "core/testing/fault_control.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/host_object.h"
#include "tools/vorn-host/settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Testing::Content;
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
  Vorn::HostTool::HostObject host;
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
  std::printf("growth during a backup: %llu points tried, %llu refused, stored over the limit "
              "%llu, lost at reload %zu\n",
              static_cast<unsigned long long>(points), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(overLimit), held.size() - Digests(restarted).size());
}

}  // namespace

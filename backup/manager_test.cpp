#include "backup/manager.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "core/testing/fault_control.h"
#include "host/tarnel/path.h"
#include "module/base/log_points.h"
#include "tests/support/heap_count.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Testing::LogCapture;
using Vorn::Testing::LogLine;
using Vorn::Testing::TempDir;

class ManagerInit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(temp.Path().c_str())); }

  TempDir temp;
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  LogCapture log;
};

// Without a host object the list report would have nowhere to go, and without
// settings the limits would be guesses: both must stop the initialisation, and
// say so with their own entries.
TEST_F(ManagerInit, RefusesAMissingHostObjectOrSettingsProvider) {
  Manager manager;
  EXPECT_FALSE(manager.Init(nullptr, &settings));
  EXPECT_EQ(log.Take(),
            (std::vector<LogLine>{{5, 35, 0xC642E257, 0x96DE1F93, 0x058E8AA1, 11, 0xA16157DC}}));
  EXPECT_FALSE(manager.Init(&host, nullptr));
  EXPECT_EQ(log.Take(),
            (std::vector<LogLine>{{5, 35, 0xC642E257, 0x96DE1F93, 0x5F42F1CD, 12, 0x49BF1ED6}}));
  EXPECT_FALSE(settings.WasRead(Manager::kMaxBackupCountId));
}

// The limits decide what is evicted: a wrong default or a file limit above the
// total limit would evict more than the user allowed.
TEST_F(ManagerInit, ReadsTheLimitsWithDefaultsAndClamp) {
  const struct {
    bool setCount, setTotal, setFile;
    uint32_t count;
    uint64_t total, file;
    uint32_t expectedCount;
    uint64_t expectedTotal, expectedFile;
  } cases[] = {
      {false, false, false, 0, 0, 0, 10, 0xA00000, 0x100000},
      {true, true, true, 3, 5 << 20, 20 << 20, 3, 5 << 20, 5 << 20},
      {true, true, true, 0, 100, 100, 0, 100, 100},
      {false, true, false, 0, 1000, 0, 10, 1000, 1000},
      {false, false, true, 0, 0, 2 << 20, 10, 0xA00000, 2 << 20},
  };
  for (const auto& test : cases) {
    Vorn::HostTool::SettingsProvider provider;
    if (test.setCount) provider.SetUInt32(Manager::kMaxBackupCountId, test.count);
    if (test.setTotal) provider.SetUInt64(Manager::kMaxTotalSizeId, test.total);
    if (test.setFile) provider.SetUInt64(Manager::kMaxFileSizeId, test.file);
    Manager manager;
    ASSERT_TRUE(manager.Init(&host, &provider));
    EXPECT_EQ(manager.MaxBackupCount(), test.expectedCount);
    EXPECT_EQ(manager.MaxTotalSize(), test.expectedTotal);
    EXPECT_EQ(manager.MaxFileSize(), test.expectedFile);
    EXPECT_LE(manager.MaxFileSize(), manager.MaxTotalSize());
  }
  for (const LogLine& line : log.Take()) {
    EXPECT_NE(line.fileId, Vorn::kManagerSource.fileId) << line;  // the set-up itself logs nothing
  }
}

// A missing backup directory must be created, and an existing one used as it
// is: a store that recreated it would lose the backups already there.
TEST_F(ManagerInit, CreatesOrReusesTheBackupDirectory) {
  const std::string backup = temp / "backup";
  Manager first;
  ASSERT_TRUE(first.Init(&host, &settings));
  EXPECT_EQ(first.BackupDirectory(), Vorn::Testing::NativePath(backup));
  EXPECT_EQ(first.TempPath(), Vorn::Testing::NativePath(backup + "/tmp"));
  EXPECT_TRUE(Vorn::Testing::IsPlainDirectory(backup));

  Vorn::Testing::WriteFile(backup + "/keep", "x");
  Manager second;
  ASSERT_TRUE(second.Init(&host, &settings));
  EXPECT_EQ(second.BackupDirectory(), Vorn::Testing::NativePath(backup));
  EXPECT_EQ(Vorn::Testing::ReadFile(backup + "/keep"), "x");
}

// A backup directory that cannot be had is no failure: the store keeps its
// containers in the product directory instead.
TEST_F(ManagerInit, FallsBackToTheProductDirectory) {
  Vorn::Testing::WriteFile(temp / "backup", "a file where the directory should be");
  Manager manager;
  ASSERT_TRUE(manager.Init(&host, &settings));
  EXPECT_EQ(manager.BackupDirectory(), Vorn::Testing::NativePath(temp.Path()));
  EXPECT_EQ(manager.TempPath(), Vorn::Testing::NativePath(temp / "tmp"));

  Tarnel::Testing::ArmFault(Tarnel::Testing::kCreateDirectory, 1,
                            Tarnel::Testing::FaultAction::kFail);
  TempDir other;
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(other.Path().c_str()));
  Manager faulted;
  ASSERT_TRUE(faulted.Init(&host, &settings));
  Tarnel::Testing::ClearFault();
  EXPECT_EQ(faulted.BackupDirectory(), Vorn::Testing::NativePath(other.Path()));
}

// Out of memory while the store's paths are made, an initialisation that went
// on would keep the backups in the product directory itself, or put the
// temporary container at the backup directory's own path: it must fail
// instead, or succeed with the right paths.
TEST_F(ManagerInit, OutOfMemoryNeverLeavesTheStoreAtTheWrongPath) {
  if (!Vorn::Testing::HeapCountAvailable()) {
    GTEST_SKIP() << "the heap cannot be made to fail in this build";
  }
  const std::string backup = Vorn::Testing::NativePath(temp / "backup");
  for (uint64_t n = 1;; ++n) {
    Manager manager;
    bool initialised = false;
    Vorn::Testing::FailHeapBlock(n);
    try {
      initialised = manager.Init(&host, &settings);
    } catch (const std::bad_alloc&) {
      // The module's boundary turns this into a failed initialisation.
    }
    const bool failed = Vorn::Testing::HeapBlockFailed();
    Vorn::Testing::FailHeapBlock(0);
    if (initialised) {
      EXPECT_EQ(manager.BackupDirectory(), backup) << n;
      EXPECT_EQ(manager.TempPath(), Vorn::Testing::NativePath(backup + "/tmp")) << n;
    }
    if (!failed) {
      EXPECT_TRUE(initialised);
      break;
    }
  }
}

// A backup directory that cannot be listed loses no backup and fails no
// initialisation, but must be said: silently, the store would start empty
// and the backups on disk would seem lost.
TEST_F(ManagerInit, SaysWhenTheBackupDirectoryCannotBeListed) {
  Tarnel::Testing::ArmFault(Tarnel::Testing::kEnumerate, 1, Tarnel::Testing::FaultAction::kFail);
  Manager manager;
  const bool initialised = manager.Init(&host, &settings);
  Tarnel::Testing::ClearFault();
  EXPECT_TRUE(initialised);
  std::vector<LogLine> store;
  for (const LogLine& line : log.Take()) {
    if (line.fileId == Vorn::kManagerSource.fileId) {
      store.push_back(line);
    }
  }
  EXPECT_EQ(store,
            (std::vector<LogLine>{{3, 35, 0xC642E257, 0x1B755457, 0xBC933E17, 70, 0x66A40FD0}}));
}

}  // namespace

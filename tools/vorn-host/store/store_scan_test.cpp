// The host's reading of a store must foresee what the module's load does, or a
// settings change would be let through that evicts backups, and a check would
// report the wrong files.
#include "tools/vorn-host/store/store_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::LoadDecision;
using Vorn::Backup::LoadOutcome;
using Vorn::Backup::Manager;
using Vorn::Backup::PlanLoad;
using Vorn::HostTool::ScanBackupDirectory;
using Vorn::HostTool::ScannedFile;
using Vorn::HostTool::StoreLimits;
using Vorn::Testing::ContainerBytes;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

std::map<std::string, std::string> Snapshot(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const std::string& name : ListDirectory(directory)) {
    files[name] = ReadFile(directory + "/" + name);
  }
  return files;
}

// A differential test against the module itself: random backup directories
// (sound containers, damaged ones, duplicates, an interrupted "tmp", foreign
// files, equal file times) and random limits; the plan made from a read-only
// scan must name exactly the index and the directory that the load leaves.
TEST(StoreScan, ForeseesWhatTheLoadKeepsAndRemoves) {
  Vorn::Testing::LogCapture log;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir temp;
    const std::string product = temp / "product";
    const std::string directory = product + "/backup";
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(product));
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(directory));
    std::mt19937 random(seed);
    const auto pick = [&random](uint32_t below) { return static_cast<uint32_t>(random() % below); };

    std::vector<std::string> contents;
    const uint32_t files = 1 + pick(12);
    for (uint32_t i = 0; i < files; ++i) {
      std::string content = pick(4) == 0 && !contents.empty()
                                ? contents[pick(static_cast<uint32_t>(contents.size()))]
                                : Content(seed * 100 + i, 1 + pick(3000));
      contents.push_back(content);
      std::string bytes =
          ContainerBytes("file" + std::to_string(i), "/docs/file" + std::to_string(i), content);
      std::string name = HexDigest(content);
      switch (pick(8)) {
        case 0:  // damaged content under its digest name
          bytes.back() = static_cast<char>(bytes.back() ^ 0x40);
          break;
        case 1:  // a sound container under a foreign name
          name = "copy" + std::to_string(i);
          break;
        case 2:  // a backup interrupted before its rename, by this version or an earlier one
          name = pick(2) == 0 ? "tmp" : "tmp-" + std::string(16, static_cast<char>('0' + i % 10));
          break;
        case 3:  // no container at all
          bytes = "just some text " + std::to_string(i);
          name = pick(2) == 0 ? "notes" + std::to_string(i)
                              : std::string(64, static_cast<char>('a' + i % 6));
          break;
        default:
          break;
      }
      const std::string path = directory + "/" + name;
      WriteFile(path, bytes);
      // Few distinct times, so that ties are ordered by path.
      pick(4);  // drawn for the access time, on which nothing depends
      ASSERT_TRUE(Vorn::Testing::SetFileTime(path, 1700000000 + pick(4), 0));
    }
    StoreLimits limits;
    limits.maxBackupCount = pick(files + 2);
    limits.maxTotalSize = pick(4) == 0 ? UINT64_MAX : pick(12000);
    limits.maxFileSize = pick(3) == 0 ? UINT64_MAX : 1 + pick(3000);

    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));
    ASSERT_TRUE(Tarnel::OS::Path::Init(false));
    const std::map<std::string, std::string> before = Snapshot(directory);
    const std::vector<ScannedFile> scanned = ScanBackupDirectory(directory);
    ASSERT_TRUE(Snapshot(directory) == before) << "the scan changed the directory";
    const std::vector<LoadDecision> plan = PlanLoad(scanned, Vorn::HostTool::LoadLimitsOf(limits));
    // The guard against evicting settings reads no container when the files'
    // sizes show that nothing is dropped; it must count what the full scan
    // counts all the same.
    const Vorn::HostTool::Dropped dropped =
        Vorn::HostTool::DroppedBy(scanned, Vorn::HostTool::Unlimited(), limits);
    const Vorn::HostTool::Dropped bounded = Vorn::HostTool::DroppedFromStore(directory, limits);
    EXPECT_EQ(bounded.backups, dropped.backups);
    EXPECT_EQ(bounded.bytes, dropped.bytes);

    std::vector<std::string> index;
    std::set<std::string> left;
    for (size_t i = 0; i < scanned.size(); ++i) {
      switch (plan[i].outcome) {
        case LoadOutcome::kKept:
        case LoadOutcome::kRenamed:
          if (std::find(index.begin(), index.end(), scanned[i].record.sha256) == index.end()) {
            index.push_back(scanned[i].record.sha256);
          }
          left.insert(scanned[i].record.sha256);
          break;
        case LoadOutcome::kLeft:
          left.insert(scanned[i].name);
          break;
        default:
          break;
      }
    }

    Vorn::HostTool::SettingsProvider settings;
    settings.SetUInt32(Vorn::Backup::Manager::kMaxBackupCountId, limits.maxBackupCount);
    settings.SetUInt64(Vorn::Backup::Manager::kMaxTotalSizeId, limits.maxTotalSize);
    settings.SetUInt64(Vorn::Backup::Manager::kMaxFileSizeId, limits.maxFileSize);
    Vorn::HostTool::HostServices host;
    Manager manager;
    ASSERT_TRUE(manager.Init(&host, &settings));
    std::vector<std::string> loaded;
    for (const Manager::FileMetadata& record : manager.Entries()) {
      loaded.push_back(record.sha256);
    }
    EXPECT_EQ(loaded, index);
    EXPECT_EQ(ListDirectory(directory), std::vector<std::string>(left.begin(), left.end()));
  }
}

}  // namespace

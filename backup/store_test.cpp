// The backup store as the module uses it: backing up, the index and its limits,
// the load at start-up, restoring and the list report, on a real directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/container.h"
#include "backup/manager.h"
#include "backup/report.h"
#include "core/testing/fault_control.h"
#include "host/tarnel/log.h"
#include "host/tarnel/path.h"
#include "module/base/log_points.h"
#include "tests/support/container_fixture.h"
#include "tests/support/exception_count.h"
#include "tests/support/log_capture.h"
#include "tests/support/operation_threads.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Testing::ContainerBytes;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::LogCapture;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace Testing = Tarnel::Testing;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    product = temp / "product";
    backupDirectory = product + "/backup";
    sources = temp / "src";
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(sources));
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));
  }

  // A fresh start of the module on the store: a new manager, initialised.
  Manager& Start() {
    manager = std::make_unique<Manager>();
    manager->SetLoadWorkers(loadWorkers);
    EXPECT_TRUE(manager->Init(&host, &settings));
    return *manager;
  }

  // A file to back up, in the sources folder.
  std::string Source(const std::string& name, const std::string& content) {
    const std::string path = sources + "/" + name;
    WriteFile(path, content);
    return path;
  }

  // Each of `names` as the name in a container of its own (contents drawn
  // from `seed` on), loaded by a fresh start and restored all at once into
  // temp/out/inner, which is returned; the log holds what the restore logged.
  std::string RestoreContainersNamed(const std::vector<std::string>& names, uint32_t seed) {
    EXPECT_TRUE(Vorn::Testing::MakeDirectory(product));
    EXPECT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string content = Content(seed + static_cast<uint32_t>(i), 10);
      WriteFile(backupDirectory + "/" + HexDigest(content),
                ContainerBytes(names[i], "/p", content));
    }
    Start();
    EXPECT_EQ(manager->Entries().size(), names.size());
    const std::string destination = temp / "out/inner";
    EXPECT_TRUE(Vorn::Testing::MakeDirectory((temp / "out")));
    EXPECT_TRUE(Vorn::Testing::MakeDirectory(destination));
    log.Take();
    EXPECT_TRUE(manager->RestoreAll(destination));
    return destination;
  }

  // What a restore-all logs for `count` refused names: each says why, then
  // that its restore failed.
  static std::vector<uint32_t> RefusalLines(size_t count) {
    std::vector<uint32_t> lines;
    for (size_t i = 0; i < count; ++i) {
      lines.insert(lines.end(), {239, 297});
    }
    return lines;
  }

  std::vector<std::string> IndexDigests() const {
    std::vector<std::string> digests;
    for (const Manager::FileMetadata& record : manager->Entries()) {
      digests.push_back(record.sha256);
    }
    return digests;
  }

  // The index agrees with the directory: one container per record under its
  // digest, nothing else of the store's, and counters that add up.
  void ExpectIndexMatchesDirectory(const std::vector<std::string>& foreign = {}) {
    std::vector<std::string> expected = IndexDigests();
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDirectory(backupDirectory), expected);
    uint64_t total = 0;
    for (const Manager::FileMetadata& record : manager->Entries()) {
      total += record.size;
    }
    EXPECT_EQ(manager->BackupCount(), manager->Entries().size());
    EXPECT_EQ(manager->TotalSize(), total);
  }

  TempDir temp;
  std::string product;
  std::string backupDirectory;
  std::string sources;
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  LogCapture log;
  uint32_t loadWorkers = 0;  // for the managers Start makes
  std::unique_ptr<Manager> manager;
};

// The format is what stored backups and other readers rely on: a container
// laid out by hand must read back, and one the store writes must match it byte
// for byte.
TEST_F(Store, ContainerFormatReadsAndWritesByteForByte) {
  Start();
  const std::string content = Content(1, 5000);
  const std::string path = Source("report.docx", content);
  ASSERT_TRUE(manager->FeedFile(path));
  EXPECT_EQ(ReadFile(backupDirectory + "/" + HexDigest(content)),
            ContainerBytes("report.docx", Vorn::Testing::NativePath(path), content));

  const std::string handmade = ContainerBytes("", "", "abc");
  WriteFile(temp / "handmade", handmade);
  Manager::FileMetadata record;
  ASSERT_TRUE(manager->GetFileMetadata(temp / "handmade", record));
  EXPECT_EQ(record.originalName, "");
  EXPECT_EQ(record.originalPath, "");
  EXPECT_EQ(record.size, 3u);
  EXPECT_EQ(record.sha256, HexDigest("abc"));

  WriteFile(temp / "named", ContainerBytes(std::string("a.txt\0b", 7), "/x//y/", "abc"));
  ASSERT_TRUE(manager->GetFileMetadata(temp / "named", record));
  EXPECT_EQ(record.originalName, "a.txt");
  EXPECT_EQ(record.originalPath, "/x//y/");
}

// A file the store cannot hold (no path, missing, a folder, empty, above the
// size limit) must be refused with its own entry and leave the store as it
// was, while a file of exactly the limit is still taken.
TEST_F(Store, BackupRefusesWhatItCannotHold) {
  settings.SetUInt64(Manager::kMaxFileSizeId, 100);
  Start();
  log.Take();
  ASSERT_TRUE(Vorn::Testing::MakeDirectory((sources + "/folder")));
  const struct {
    std::string path;
    std::vector<uint32_t> lines;
  } cases[] = {
      {"", {185}},
      {sources + "/missing.txt", {188}},
      {sources + "/folder/", {188}},
      {Source("empty.txt", ""), {194}},
      {Source("large.bin", Content(2, 101)), {195}},
  };
  for (const auto& test : cases) {
    EXPECT_FALSE(manager->FeedFile(test.path)) << test.path;
    EXPECT_EQ(log.TakeLines(), test.lines) << test.path;
    ExpectIndexMatchesDirectory();
  }
  ASSERT_TRUE(manager->FeedFile(Source("large.bin", Content(2, 101))) == false);
  const std::vector<Vorn::HostTool::CapturedEntry> entries = log.TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].numbers.sizeCount, 2u);
  EXPECT_EQ(entries[0].numbers.sizes[0], 101u);
  EXPECT_EQ(entries[0].numbers.sizes[1], 100u);

  EXPECT_TRUE(manager->FeedFile(Source("exact.bin", Content(3, 100))));
  EXPECT_EQ(manager->Entries().size(), 1u);
  ExpectIndexMatchesDirectory();
}

// A host may report a file that someone swapped for a link: the store must
// copy the file reported, never what a link in its last component points to
// (a root-only file, restored later to anyone), and only a regular file.
TEST_F(Store, BackupCopiesOnlyTheRegularFileItWasGiven) {
  Start();
  const std::string secret = temp / "secret";
  WriteFile(secret, "root only");
  ASSERT_TRUE(Vorn::Testing::MakePrivate(secret));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(temp / "real"));
  WriteFile(temp / "real/inner.txt", "reached through a linked folder");
  // Links and pipes only where the platform (and Wine) has them.
  const bool links = Vorn::Testing::MakeFileLink(secret, sources + "/swapped") &&
                     Vorn::Testing::IsLink(sources + "/swapped") &&
                     Vorn::Testing::MakeDirectoryLink(sources, sources + "/folder-link") &&
                     Vorn::Testing::MakeDirectoryLink(temp / "real", sources + "/linked");
  if (!links) {
    GTEST_SKIP() << "no symbolic links can be made here";
  }
  const bool pipe = Vorn::Testing::MakePipe(sources + "/pipe");
  // A folder on the way swapped for a link leads the copy anywhere as well;
  // Windows refuses a link in the last component only.
  const bool throughFolderLink = !Vorn::Testing::UsesPosixPathRules();
  const struct {
    std::string path;
    bool stored;
    std::vector<uint32_t> lines;
    bool possible;
  } cases[] = {
      {sources + "/swapped", false, {189}, true},
      {sources + "/folder-link", false, {188}, true},
      {sources + "/pipe", false, {188}, pipe},
      {sources + "/linked/inner.txt", throughFolderLink,
       throughFolderLink ? std::vector<uint32_t>{} : std::vector<uint32_t>{210}, true},
  };
  for (const auto& test : cases) {
    if (!test.possible) {
      continue;
    }
    log.Take();
    EXPECT_EQ(manager->FeedFile(test.path), test.stored) << test.path;
    EXPECT_EQ(log.TakeLines(), test.lines) << test.path;
    ExpectIndexMatchesDirectory();
  }
  for (const Manager::FileMetadata& record : manager->Entries()) {
    EXPECT_NE(record.sha256, HexDigest("root only"));
  }
  EXPECT_EQ(manager->Entries().size(), throughFolderLink ? 1u : 0u);
}

// A file rewritten while it is copied gives a container that matches no
// version the file ever had; it must fail as changed, leave no temporary
// container, and keep nothing.
TEST_F(Store, AFileWrittenDuringTheCopyIsNotStored) {
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64 << 20);
  settings.SetUInt64(Manager::kMaxFileSizeId, 64 << 20);
  Start();
  const std::string content(8 << 20, 'a');
  const std::string path = Source("busy.bin", content);
  bool poked = false;
  // The third read of the copy first writes the first and the last byte, a
  // little later than the file was last written, so that its change time
  // moves on even on a coarse clock.
  log.Take();
  Testing::ArmHook(Testing::kRead, 3, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poked = Vorn::Testing::OverwriteByte(path, 0, 'b') &&
            Vorn::Testing::OverwriteByte(path, content.size() - 1, 'b');
  });
  const bool stored = manager->FeedFile(path);
  Testing::ClearFault();
  ASSERT_TRUE(poked);
  EXPECT_FALSE(stored);
  const std::vector<Vorn::HostTool::CapturedEntry> entries = log.TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].numbers.line, 220u);
  EXPECT_EQ(entries[0].numbers.sizeCount, 2u);
  EXPECT_TRUE(manager->Entries().empty());
  ExpectIndexMatchesDirectory();

  // Left alone, the same file is backed up as it now is.
  EXPECT_TRUE(manager->FeedFile(path));
  EXPECT_EQ(IndexDigests(), std::vector<std::string>{HexDigest(ReadFile(path))});
}

// Several module objects may share one store. Backups through two of them at
// once must not take each other's temporary containers, nor evict or delete a
// container the other still holds: every backup acknowledged and still in an
// index is on disk and sound, and a fresh load finds nothing damaged.
TEST_F(Store, TwoManagersOnOneStoreLoseNoAcknowledgedBackup) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 12);  // evictions race with admissions
  Manager first;
  Manager second;
  ASSERT_TRUE(first.Init(&host, &settings));
  ASSERT_TRUE(second.Init(&host, &settings));
  Manager* managers[2] = {&first, &second};
  constexpr int kBackups = 150;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kBackups; ++k) {
        // Every fourth content is the same in both threads.
        const uint32_t seed = k % 4 == 0 ? 1000u + static_cast<uint32_t>(k)
                                         : 5000u + static_cast<uint32_t>(t * kBackups + k);
        const std::string path = sources + "/t" + std::to_string(t) + "-" + std::to_string(k % 7);
        WriteFile(path, Content(seed, 3000 + static_cast<size_t>(k % 5) * 7000));
        if (!managers[t]->FeedFile(path)) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  uint64_t lost = 0;
  for (const Manager* each : managers) {
    for (const Manager::FileMetadata& record : each->Entries()) {
      Manager::FileMetadata read;
      Manager::ReadProblem problem;
      if (!Manager::ReadContainer(backupDirectory + "/" + record.sha256, 64 << 20, read, problem) ||
          read.sha256 != record.sha256) {
        ++lost;
      }
    }
  }
  EXPECT_EQ(lost, 0u);
  for (const std::string& name : ListDirectory(backupDirectory)) {
    EXPECT_TRUE(Manager::IsDigestText(name.c_str())) << name;  // no temporary left
  }
  log.Take();
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  Start();
  for (const uint32_t line : log.TakeLines()) {
    EXPECT_NE(line, 68u);  // nothing damaged
  }
  ExpectIndexMatchesDirectory();
  std::printf("two managers: %d backups each, %d failed, %llu acknowledged and lost\n", kBackups,
              failed.load(), static_cast<unsigned long long>(lost));
}

// The same content reached through a second path must not take a second
// place in the store, nor replace the record of the first path.
TEST_F(Store, SameContentFromASecondPathIsHeldOnce) {
  Start();
  const std::string first = Source("a.txt", "same");
  ASSERT_TRUE(manager->FeedFile(first));
  ASSERT_TRUE(manager->FeedFile(Source("b.txt", "same")));
  ASSERT_EQ(manager->Entries().size(), 1u);
  EXPECT_EQ(manager->Entries().front().originalPath, Vorn::Testing::NativePath(first));
  ExpectIndexMatchesDirectory();
}

// Quotas evict the oldest backups first and never the one being admitted.
TEST_F(Store, LimitsEvictTheOldestFirst) {
  const struct {
    const char* name;
    uint32_t maxCount;
    uint64_t maxTotal;
    std::vector<size_t> sizes;
    std::vector<size_t> kept;  // indexes into sizes, oldest first
  } cases[] = {
      {"eleventh under the defaults",
       10,
       0xA00000,
       {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a large backup evicts several", 10, 100, {30, 30, 30, 90}, {3}},
      {"a backup of the whole total", 10, 100, {10, 100}, {1}},
      // The limit is a size the store may reach: exactly it keeps everything,
      // one byte more evicts the oldest.
      {"sizes adding up to the total", 10, 100, {30, 30, 40}, {0, 1, 2}},
      {"one byte over the total", 10, 100, {30, 30, 41}, {1, 2}},
      {"no backups allowed beyond the newest", 0, 0xA00000, {5, 6, 7}, {2}},
  };
  for (const auto& test : cases) {
    TempDir store;
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    backupDirectory = store / "backup";
    settings.SetUInt32(Manager::kMaxBackupCountId, test.maxCount);
    settings.SetUInt64(Manager::kMaxTotalSizeId, test.maxTotal);
    Start();
    std::vector<std::string> digests;
    for (size_t i = 0; i < test.sizes.size(); ++i) {
      const std::string content = Content(static_cast<uint32_t>(100 + i), test.sizes[i]);
      digests.push_back(HexDigest(content));
      ASSERT_TRUE(manager->FeedFile(Source("f" + std::to_string(i), content))) << test.name;
    }
    std::vector<std::string> expected;
    for (const size_t index : test.kept) {
      expected.push_back(digests[index]);
    }
    EXPECT_EQ(IndexDigests(), expected) << test.name;
    ExpectIndexMatchesDirectory();
  }
}

// Counting down to every file operation of a backup in turn: whatever fails,
// no temporary container is left, and the index and the directory still agree.
// Each road of a backup is swept: a new content, a new content that begins
// as a held one (hashed first, then copied) and the held content itself, each
// small, and large enough to be read and written by threads beside the hash.
TEST_F(Store, EveryFailedStepOfABackupLeavesTheStoreAsItWas) {
  settings.SetUInt32(Manager::kWorkerThreadsId, 2);
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  settings.SetUInt64(Manager::kMaxTotalSizeId, 1ull << 30);
  settings.SetUInt64(Manager::kMaxFileSizeId, 8 << 20);
  Start();
  enum class Kind { kNew, kHeldHead, kHeld };
  for (const size_t kSize :
       {size_t{Vorn::Backup::kChunkSize} + 20000, Vorn::Backup::kOverlapMinimum + 20000}) {
    const std::string held = Content(4242, kSize);
    ASSERT_TRUE(manager->FeedFile(Source("held.bin", held)));
    const std::string heldContainer = ReadFile(backupDirectory + "/" + HexDigest(held));
    for (const Kind kind : {Kind::kNew, Kind::kHeldHead, Kind::kHeld}) {
      for (const Testing::FaultAction action :
           {Testing::FaultAction::kFail, Testing::FaultAction::kShort}) {
        bool fired = true;
        for (uint64_t n = 1; fired; ++n) {
          const uint32_t seed =
              static_cast<uint32_t>(n) + (action == Testing::FaultAction::kFail ? 0 : 5000);
          std::string content = held;
          if (kind == Kind::kNew) {
            content = Content(seed, kSize);
          } else if (kind == Kind::kHeldHead) {
            std::memcpy(content.data() + kSize - sizeof seed, &seed, sizeof seed);
          }
          const std::string path = Source("file.bin", content);
          const size_t before = manager->Entries().size();
          Testing::ArmFault(Testing::kAnyOperation, n, action);
          const bool stored = manager->FeedFile(path);
          fired = Testing::FaultFired();
          Testing::ClearFault();
          log.Take();
          ExpectIndexMatchesDirectory();
          if (stored) {
            const std::string container = ReadFile(backupDirectory + "/" + HexDigest(content));
            if (kind == Kind::kHeld) {
              EXPECT_EQ(manager->Entries().size(), before) << n;
              EXPECT_TRUE(container == heldContainer) << n;
            } else {
              ASSERT_EQ(manager->Entries().size(), before + 1) << n;
              EXPECT_TRUE(container ==
                          ContainerBytes("file.bin", Vorn::Testing::NativePath(path), content))
                  << n;
            }
          } else {
            EXPECT_TRUE(fired) << n;
            EXPECT_EQ(manager->Entries().size(), before) << n;
          }
        }
      }
    }
  }
}

// A content already held must cost no container: writing one, and starting
// its write-back, before learning that it is held made a duplicate cost about
// as much as a new backup. A new content that begins as a held one must still
// be stored whole and right, and a restart must recognise held contents the
// same way.
TEST_F(Store, AHeldContentIsRecognisedBeforeAnythingIsWritten) {
  using Vorn::Backup::kChunkSize;
  using Vorn::Backup::kHeadSize;
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64 << 20);
  settings.SetUInt64(Manager::kMaxFileSizeId, 8 << 20);
  Start();
  const std::string held = Content(9, 3 * kChunkSize + 5);
  ASSERT_TRUE(manager->FeedFile(Source("held.bin", held)));
  const auto changedAt = [&held](size_t offset) {
    std::string content = held;
    content[offset] = static_cast<char>(content[offset] ^ 1);
    return content;
  };
  // What a backup of `path` writes, and whether it succeeded.
  const auto writesOf = [this](const std::string& path, bool& stored) {
    Testing::ArmFault(Testing::kWrite | Testing::kFlush, UINT64_MAX, Testing::FaultAction::kFail);
    stored = manager->FeedFile(path);
    const uint64_t writes = Testing::OperationCount();
    Testing::ClearFault();
    return writes;
  };
  const struct {
    const char* name;
    std::string content;
    bool isNew;
  } cases[] = {
      {"the held content from another path", held, false},
      {"its last byte changed", changedAt(held.size() - 1), true},
      {"a byte past the head changed", changedAt(kHeadSize), true},
      {"a byte of a later chunk changed", changedAt(2 * kChunkSize), true},
      {"its first byte changed", changedAt(0), true},
      {"one byte shorter", held.substr(0, held.size() - 1), true},
  };
  for (const auto& test : cases) {
    const std::string path = Source("copy.bin", test.content);
    const size_t before = manager->Entries().size();
    bool stored = false;
    const uint64_t writes = writesOf(path, stored);
    ASSERT_TRUE(stored) << test.name;
    if (test.isNew) {
      EXPECT_EQ(manager->Entries().size(), before + 1) << test.name;
      EXPECT_TRUE(ReadFile(backupDirectory + "/" + HexDigest(test.content)) ==
                  ContainerBytes("copy.bin", Vorn::Testing::NativePath(path), test.content))
          << test.name;
    } else {
      EXPECT_EQ(manager->Entries().size(), before) << test.name;
      EXPECT_EQ(writes, 0u) << test.name;
    }
    ExpectIndexMatchesDirectory();
  }
  Start();
  bool stored = false;
  EXPECT_EQ(writesOf(Source("again.bin", held), stored), 0u);
  EXPECT_TRUE(stored);
  EXPECT_EQ(manager->Entries().size(), std::size(cases));
  ExpectIndexMatchesDirectory();
}

// A new backup below the limits deletes nothing: its temporary container went
// to its digest name, so a removal by the old name afterwards is a wasted
// call, and would take whatever file came to have that name since.
TEST_F(Store, ANewBackupDeletesNothing) {
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64 << 20);
  settings.SetUInt64(Manager::kMaxFileSizeId, 8 << 20);
  settings.SetUInt32(Manager::kWorkerThreadsId, 2);
  Start();
  const std::string first = Content(31, 5000);
  ASSERT_TRUE(manager->FeedFile(Source("first.bin", first)));
  std::string beginsAsHeld = first;
  beginsAsHeld.back() = static_cast<char>(beginsAsHeld.back() ^ 1);
  for (const std::string& content :
       {Content(32, 100), Content(33, Vorn::Backup::kOverlapMinimum + 1), beginsAsHeld}) {
    Testing::ArmFault(Testing::kDelete, UINT64_MAX, Testing::FaultAction::kFail);
    const bool stored = manager->FeedFile(Source("new.bin", content));
    const uint64_t deletions = Testing::OperationCount();
    Testing::ClearFault();
    EXPECT_TRUE(stored) << content.size();
    EXPECT_EQ(deletions, 0u) << content.size();
  }
  ExpectIndexMatchesDirectory();
}

// A file that begins as a held content is read twice, hashed first and then
// copied: a change at any point of the two passes must be refused as a
// change, never stored as a mix of two versions.
TEST_F(Store, AFileChangedAtAnyPointOfItsTwoPassesIsNeverStoredTorn) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64 << 20);
  Start();
  constexpr size_t kSize = Vorn::Backup::kChunkSize + 1000;
  constexpr size_t kPoked = Vorn::Backup::kChunkSize / 2;
  const std::string held = Content(21, kSize);
  ASSERT_TRUE(manager->FeedFile(Source("held.bin", held)));
  uint64_t refused = 0;
  uint64_t stored = 0;
  bool fired = true;
  for (uint32_t n = 1; fired; ++n) {
    std::string content = held;
    std::memcpy(content.data() + kSize - sizeof n, &n, sizeof n);
    const std::string path = Source("busy.bin", content);
    const size_t before = manager->Entries().size();
    log.Take();
    Testing::ArmHook(Testing::kRead | Testing::kSeek | Testing::kSize, n, [&] {
      ASSERT_TRUE(Vorn::Testing::OverwriteByte(path, kPoked, static_cast<char>(~content[kPoked])));
    });
    const bool done = manager->FeedFile(path);
    fired = Testing::FaultFired();
    Testing::ClearFault();
    if (done) {
      // The version before the change or the one after it (a change after
      // the copy's last look leaves the copy as it was), whole.
      ++stored;
      ASSERT_EQ(manager->Entries().size(), before + 1) << n;
      const std::string& version =
          manager->Entries().back().sha256 == HexDigest(content) ? content : ReadFile(path);
      EXPECT_EQ(manager->Entries().back().sha256, HexDigest(version)) << n;
      EXPECT_TRUE(ReadFile(backupDirectory + "/" + HexDigest(version)) ==
                  ContainerBytes("busy.bin", Vorn::Testing::NativePath(path), version))
          << n;
    } else {
      ++refused;
      const std::vector<Vorn::HostTool::CapturedEntry> entries = log.TakeEntries();
      ASSERT_EQ(entries.size(), 1u) << n;
      EXPECT_EQ(entries[0].numbers.line, 220u) << n;
      EXPECT_EQ(manager->Entries().size(), before) << n;
    }
    ExpectIndexMatchesDirectory();
  }
  EXPECT_GT(refused, 2u);
  EXPECT_GT(stored, 0u);
}

// Two indexes of one process share a store. A load opens a damaged file under
// a content's name; before it reads, the other index backs that content up,
// moving its good copy over the name. The damaged bytes the load then reads
// are no reason to delete what the name holds now.
TEST_F(Store, ADamagedReadSparesTheGoodCopyAnotherIndexMovedOverIt) {
  Manager other;
  ASSERT_TRUE(other.Init(&host, &settings));
  const std::string content = Content(31, 4000);
  const std::string digest = HexDigest(content);
  std::string damaged = ContainerBytes("a.txt", "/p/a.txt", content);
  damaged.back() = static_cast<char>(~damaged.back());
  WriteFile(backupDirectory + "/" + digest, damaged);
  const std::string source = Source("a.txt", content);

  Testing::ArmHook(Testing::kRead, 1, [&] { EXPECT_TRUE(other.FeedFile(source)); });
  Start();
  EXPECT_TRUE(Testing::FaultFired());
  Testing::ClearFault();
  EXPECT_TRUE(manager->Entries().empty());  // what it read was damaged
  ASSERT_EQ(other.Entries().size(), 1u);
  const std::string destination = temp / "out";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
  ASSERT_TRUE(other.RestoreByDigest(digest, destination));
  EXPECT_EQ(ReadFile(destination + "/a.txt"), content);
}

// Two indexes of one process hold one content; one evicts it. The other
// still lists it, so it must still restore it.
TEST_F(Store, AContentEvictedByOneIndexStillRestoresFromTheOther) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 1);
  Start();
  Vorn::HostTool::SettingsProvider roomy;
  Manager other;
  ASSERT_TRUE(other.Init(&host, &roomy));
  const std::string shared = Content(32, 4000);
  ASSERT_TRUE(manager->FeedFile(Source("shared.txt", shared)));
  ASSERT_TRUE(other.FeedFile(Source("shared.txt", shared)));
  ASSERT_TRUE(manager->FeedFile(Source("later.txt", Content(33, 4000))));  // evicts shared.txt

  ASSERT_EQ(other.Entries().size(), 1u);
  ASSERT_EQ(other.Entries().front().sha256, HexDigest(shared));
  const std::string destination = temp / "out";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
  ASSERT_TRUE(other.RestoreByDigest(HexDigest(shared), destination));
  EXPECT_EQ(ReadFile(destination + "/shared.txt"), shared);
}

// A file that begins like a held content is hashed, then copied, and the two
// digests must agree. Rewritten in place through a shared mapping, the file
// keeps its size and change time (the mapping's first write moved them before
// the backup began), so at whatever point of the two passes it changes, that
// comparison alone must tell a torn copy.
TEST_F(Store, AFileRewrittenWithoutMovingItsStampsIsNeverStoredTorn) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64 << 20);
  constexpr size_t kSize = 2 * Vorn::Backup::kChunkSize + 1000;
  constexpr size_t kPoked[] = {Vorn::Backup::kChunkSize / 2, kSize - 10};  // first and last chunk
  const std::string held = Content(22, kSize);
  std::string before = held;
  before[kSize - 1] = static_cast<char>(~before[kSize - 1]);  // a new content, the same head
  std::string after = before;
  for (const size_t offset : kPoked) {
    after[offset] = static_cast<char>(~after[offset]);
  }
  uint64_t refused = 0;
  bool fired = true;
  for (uint32_t n = 1; fired; ++n) {
    // A store of its own each time: a version stored once would be found held.
    TempDir store;
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    backupDirectory = store / "backup";
    Start();
    ASSERT_TRUE(manager->FeedFile(Source("held.bin", held)));
    const std::string path = Source("busy.bin", before);
    Vorn::Testing::SharedMapping mapping;
    if (!mapping.Open(path)) {
      GTEST_SKIP() << "no shared mapping of a file here";
    }
    for (const size_t offset : kPoked) {
      mapping.Poke(offset, before[offset]);  // the stamps move now, not in the backup
    }
    Testing::ArmHook(Testing::kRead | Testing::kSeek | Testing::kSize, n, [&] {
      for (const size_t offset : kPoked) {
        mapping.Poke(offset, after[offset]);
      }
    });
    const bool done = manager->FeedFile(path);
    fired = Testing::FaultFired();
    Testing::ClearFault();
    if (done) {
      ASSERT_EQ(manager->Entries().size(), 2u) << n;
      const std::string& stored = manager->Entries().back().sha256;
      EXPECT_TRUE(stored == HexDigest(before) || stored == HexDigest(after)) << n;
    } else {
      ++refused;
      EXPECT_EQ(manager->Entries().size(), 1u) << n;
    }
    ExpectIndexMatchesDirectory();
  }
  EXPECT_GT(refused, 0u);
}

// A restart must rebuild the index in the order of the containers' ages, to
// the file system's precision, not by name: eviction goes by that order.
TEST_F(Store, LoadReadsBackTheStoreOldestFirst) {
  Start();
  std::vector<std::string> digests;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string content = Content(i, 100 + i);
    digests.push_back(HexDigest(content));
    ASSERT_TRUE(manager->FeedFile(Source("f" + std::to_string(i), content)));
    ASSERT_TRUE(Vorn::Testing::SetFileTime(backupDirectory + "/" + digests.back(), 1000 + i, 0));
  }
  // Reverse the order of the file times, all within one second: the load
  // orders by age, to the file system's precision, not by name.
  std::reverse(digests.begin(), digests.end());
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        Vorn::Testing::SetFileTime(backupDirectory + "/" + digests[i], 2000, 1000 * (i + 1)));
  }
  log.Take();
  Start();
  EXPECT_EQ(IndexDigests(), digests);
  for (const Vorn::Testing::LogLine& line : log.Take()) {
    EXPECT_NE(line.fileId, Vorn::kManagerSource.fileId) << line;  // nothing of the store's own
  }
  ExpectIndexMatchesDirectory();

  // Initialised again on the same manager: the index is rebuilt, nothing lost.
  ASSERT_TRUE(manager->Init(&host, &settings));
  EXPECT_EQ(IndexDigests(), digests);
  ExpectIndexMatchesDirectory();
}

// Backups taken within one tick of the file system's clock, or after the
// clock stepped back, must still come back from a restart newest last: the
// eviction and a restore of every backup take the order for the age.
TEST_F(Store, BackupsKeepTheirOrderAcrossARestartWhateverTheClock) {
  Start();
  std::vector<std::string> digests;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string content = Content(20 + i, 64);
    digests.push_back(HexDigest(content));
    ASSERT_TRUE(manager->FeedFile(Source("g" + std::to_string(i), content)));
    if (i == 0) {
      // Written before the clock stepped back by years: every later backup
      // shares its tick at best.
      ASSERT_TRUE(
          Vorn::Testing::SetFileTime(backupDirectory + "/" + digests.back(), 4102444800, 0));
    }
  }
  Start();
  EXPECT_EQ(IndexDigests(), digests);
  ExpectIndexMatchesDirectory();
}

// What the load finds in the backup directory, file by file. It deletes only
// what is the store's own and definitely damaged; a file that could not be read
// or that is not the store's stays.
TEST_F(Store, LoadDeletesOnlyDamagedFilesOfItsOwn) {
  const std::string good = "good content";
  const std::string digest = HexDigest(good);
  const std::string valid = ContainerBytes("a.txt", "/d/a.txt", good);
  std::string damagedByte = valid;
  damagedByte.back() = static_cast<char>(damagedByte.back() ^ 1);
  std::string hugeName = valid;
  hugeName[40] = '\xFF';
  hugeName[41] = '\xFF';
  const std::string otherDigest = std::string(64, 'e');
  // Name and path fields at the longest a container may hold, and one byte
  // over it: a field over the bound is damage, however long the file is.
  const uint32_t bound = Vorn::Backup::kMaxStringField;
  const std::string longest(bound, 'n');
  const std::string tooLong(bound + 1, 'n');
  const std::string longName = ContainerBytes(longest, "/d/a.txt", good);
  const std::string longPath = ContainerBytes("a.txt", longest, good);
  const struct {
    const char* name;
    std::string file;  // name in the backup directory
    std::string bytes;
    uint32_t faultMask;  // operations that fail throughout the load
    bool persistent;     // all of them, or only the first
    std::vector<std::string> indexed;
    std::vector<std::string> left;  // the directory afterwards
  } cases[] = {
      {"valid under its digest", digest, valid, 0, false, {digest}, {digest}},
      {"foreign file under a digest name", otherDigest, "not a container", 0, false, {}, {}},
      {"foreign file under another name",
       "notes.txt",
       "not a container",
       0,
       false,
       {},
       {"notes.txt"}},
      {"read error", digest, valid, Testing::kRead, true, {}, {digest}},
      {"size not learnt", digest, valid, Testing::kSize, false, {}, {digest}},
      {"wrong version", digest, ContainerBytes("a.txt", "/d/a.txt", good, 2), 0, false, {}, {}},
      {"damaged byte", digest, damagedByte, 0, false, {}, {}},
      {"damaged byte under another name", "copy", damagedByte, 0, false, {}, {"copy"}},
      {"length field beyond the file", digest, hugeName, 0, false, {}, {}},
      {"name at the bound", digest, longName, 0, false, {digest}, {digest}},
      {"path at the bound", digest, longPath, 0, false, {digest}, {digest}},
      {"name over the bound", digest, ContainerBytes(tooLong, "/d/a.txt", good), 0, false, {}, {}},
      {"path over the bound", digest, ContainerBytes("a.txt", tooLong, good), 0, false, {}, {}},
      {"cut short", digest, valid.substr(0, 30), 0, false, {}, {}},
      {"empty", digest, "", 0, false, {}, {}},
      {"misnamed container", "copy", valid, 0, false, {digest}, {digest}},
      {"leftover valid temporary container", "tmp", valid, 0, false, {digest}, {digest}},
      {"leftover partial temporary container", "tmp", valid.substr(0, 60), 0, false, {}, {}},
  };
  for (const auto& test : cases) {
    TempDir store;
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    backupDirectory = store / "backup";
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
    WriteFile(backupDirectory + "/" + test.file, test.bytes);
    if (test.faultMask != 0) {
      Testing::ArmFault(test.faultMask, 1, Testing::FaultAction::kFail, test.persistent);
    }
    Start();
    Testing::ClearFault();
    EXPECT_EQ(IndexDigests(), test.indexed) << test.name;
    std::vector<std::string> left = test.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDirectory(backupDirectory), left) << test.name;
    const std::vector<uint32_t> lines = log.TakeLines();
    const bool logged68 = std::find(lines.begin(), lines.end(), 68u) != lines.end();
    EXPECT_EQ(logged68, test.indexed.empty()) << test.name;
  }
}

// The start-up load reads every container of the store, so each call to the
// system per container counts thousands of times over: a sound container that
// fits the read-ahead costs its open (with one look at its size) and one read,
// and nothing asks again for a size or a position already known.
TEST_F(Store, ASmallSoundContainerIsReadInOneOpenAndOneRead) {
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(product));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
  for (const size_t size : {size_t{1}, size_t{4096}, size_t{40000}}) {
    const std::string content = Content(70, size);
    const std::string path = backupDirectory + "/" + HexDigest(content);
    WriteFile(path, ContainerBytes("a.txt", "/d/a.txt", content));
    Manager::FileMetadata record;
    Manager::ReadProblem problem;
    Testing::ArmFault(Testing::kAnyOperation, UINT64_MAX, Testing::FaultAction::kFail);
    EXPECT_TRUE(Manager::ReadContainer(path, 1u << 20, record, problem)) << size;
    const uint64_t operations = Testing::OperationCount();
    Testing::ClearFault();
    EXPECT_EQ(operations, 3u) << size;  // open, its size, one read
    EXPECT_EQ(record.sha256, HexDigest(content)) << size;
  }
}

// Containers of one second must load in the order of their paths, so that
// every load evicts the same ones when the limits are lower than the store.
TEST_F(Store, LoadOrdersEqualTimesByPathAndAppliesTheLimits) {
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(product));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
  std::vector<std::string> digests;
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string content = Content(50 + i, 10);
    digests.push_back(HexDigest(content));
  }
  std::vector<std::string> byName = digests;
  std::sort(byName.begin(), byName.end());
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string path = backupDirectory + "/" + byName[i];
    std::string content;
    for (uint32_t j = 0; j < 4; ++j) {
      if (HexDigest(Content(50 + j, 10)) == byName[i]) {
        content = Content(50 + j, 10);
      }
    }
    WriteFile(path, ContainerBytes("n", "/p", content));
    ASSERT_TRUE(Vorn::Testing::SetFileTime(path, 5000, 0));  // all the same second
  }
  settings.SetUInt32(Manager::kMaxBackupCountId, 3);
  Start();
  EXPECT_EQ(IndexDigests(), (std::vector<std::string>{byName[1], byName[2], byName[3]}));
  ExpectIndexMatchesDirectory();
}

// A container under the digest name of another content, still waiting for its
// turn in the load or put there later, must not be overwritten when the owner
// of that name moves in: both backups are held, each under its own name, after
// a load on one thread or on many, and after a backup of the name's content.
TEST_F(Store, AContainerUnderAnotherContentsNameIsNotOverwritten) {
  const std::string owner = Content(500, 3000);     // whose digest names the misnamed one
  const std::string misnamed = Content(501, 2000);  // lies under the owner's digest name
  const std::string ownerName = HexDigest(owner);
  const std::string misnamedName = HexDigest(misnamed);
  const auto expectBoth = [&](const std::string& context) {
    std::vector<std::string> indexed = IndexDigests();
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> both = {ownerName, misnamedName};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(indexed, both) << context;
    EXPECT_EQ(ReadFile(backupDirectory + "/" + misnamedName),
              ContainerBytes("m.txt", "/d/m.txt", misnamed))
        << context;
    ExpectIndexMatchesDirectory();
  };
  for (const uint32_t workers : {1u, 4u}) {
    const std::string context = "load on " + std::to_string(workers) + " threads";
    loadWorkers = workers;
    TempDir store;
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
    backupDirectory = store / "backup";
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
    // The owner comes first, so its move reaches the name before the load
    // has read what lies there.
    WriteFile(backupDirectory + "/copy", ContainerBytes("o.txt", "/d/o.txt", owner));
    ASSERT_TRUE(Vorn::Testing::SetFileTime(backupDirectory + "/copy", 1000, 0));
    WriteFile(backupDirectory + "/" + ownerName, ContainerBytes("m.txt", "/d/m.txt", misnamed));
    ASSERT_TRUE(Vorn::Testing::SetFileTime(backupDirectory + "/" + ownerName, 1001, 0));
    Start();
    EXPECT_EQ(IndexDigests(), (std::vector<std::string>{ownerName, misnamedName})) << context;
    expectBoth(context);
  }

  loadWorkers = 0;
  TempDir store;
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
  backupDirectory = store / "backup";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
  Start();
  WriteFile(backupDirectory + "/" + ownerName, ContainerBytes("m.txt", "/d/m.txt", misnamed));
  ASSERT_TRUE(manager->FeedFile(Source("o.txt", owner)));
  Start();  // the container moved aside is read like any leftover temporary
  expectBoth("a backup onto the name, then a restart");
}

// Counting down to every file operation of the load, each failed or cut short,
// once or from then on: a passing error must never cost a sound backup. Only
// bytes that were read and found wrong condemn a container, and a clean start
// afterwards holds every sound backup and no temporary container.
TEST_F(Store, EveryFaultDuringTheLoadKeepsEverySoundContainer) {
  const std::string first = Content(300, 20000);
  const std::string misnamed = Content(301, 100);
  const std::string leftover = Content(302, 17000);
  std::string damaged = ContainerBytes("d.txt", "/d/d.txt", Content(303, 50));
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  // Each file of the store, oldest first; "dup" is an older copy of the first
  // backup under another name.
  const struct {
    std::string name;
    std::string bytes;
  } files[] = {
      {"dup", ContainerBytes("a.txt", "/d/a.txt", first)},
      {HexDigest(first), ContainerBytes("a.txt", "/d/a.txt", first)},
      {"copy", ContainerBytes("c.txt", "/d/c.txt", misnamed)},
      {"tmp", ContainerBytes("t.txt", "/d/t.txt", leftover)},
      {HexDigest(Content(303, 50)), damaged},
      {"notes.txt", "not a container"},
  };
  const std::vector<std::string> sound = {HexDigest(first), HexDigest(misnamed),
                                          HexDigest(leftover)};
  const auto holds = [&](const std::vector<std::string>& names, const std::string& bytes) {
    for (const std::string& name : names) {
      if (ReadFile(backupDirectory + "/" + name) == bytes) {
        return true;
      }
    }
    return false;
  };
  uint64_t points = 0;
  uint64_t lost = 0;
  // On one thread, and with workers that check ahead, where the fault may
  // strike any of them.
  for (const uint32_t workers : {1u, 4u}) {
    for (const bool persistent : {false, true}) {
      for (const Testing::FaultAction action :
           {Testing::FaultAction::kFail, Testing::FaultAction::kShort}) {
        bool fired = true;
        for (uint64_t n = 1; fired; ++n) {
          loadWorkers = workers;
          TempDir store;
          ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
          backupDirectory = store / "backup";
          ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
          for (size_t i = 0; i < std::size(files); ++i) {
            const std::string path = backupDirectory + "/" + files[i].name;
            WriteFile(path, files[i].bytes);
            ASSERT_TRUE(Vorn::Testing::SetFileTime(path, static_cast<int64_t>(1000 + i), 0));
          }
          const std::string context = "n=" + std::to_string(n) +
                                      " workers=" + std::to_string(workers) +
                                      (persistent ? " persistent" : "") +
                                      (action == Testing::FaultAction::kShort ? " short" : " fail");
          Testing::ArmFault(Testing::kAnyOperation, n, action, persistent);
          Start();
          fired = Testing::FaultFired();
          Testing::ClearFault();
          points += fired ? 1 : 0;

          const std::vector<std::string> names = ListDirectory(backupDirectory);
          for (const auto& file : files) {
            if (file.bytes != damaged && file.name != "notes.txt" && !holds(names, file.bytes)) {
              ++lost;
              ADD_FAILURE() << context << ": lost " << file.name;
            }
          }
          EXPECT_EQ(ReadFile(backupDirectory + "/notes.txt"), "not a container") << context;
          for (const std::string& digest : IndexDigests()) {
            EXPECT_NE(std::find(sound.begin(), sound.end(), digest), sound.end()) << context;
            EXPECT_TRUE(std::find(names.begin(), names.end(), digest) != names.end()) << context;
          }

          Start();
          std::vector<std::string> indexed = IndexDigests();
          std::sort(indexed.begin(), indexed.end());
          std::vector<std::string> expected = sound;
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(indexed, expected) << context;
          ExpectIndexMatchesDirectory({"notes.txt"});
          log.Take();
        }
      }
    }
  }
  std::printf("load: %llu fault points tried, %llu sound backups lost\n",
              static_cast<unsigned long long>(points), static_cast<unsigned long long>(lost));
}

// Every entry any thread logs, in the order written: a load on many threads
// must write nothing on its workers, where the order would be lost.
struct AllThreadsLog {
  static std::mutex mutex;
  static std::vector<std::string> entries;
  static void Write(const Tarnel::Log::Entry& entry) {
    const std::lock_guard lock(mutex);
    entries.push_back(std::to_string(entry.level) + " " + std::to_string(entry.fileId) + " " +
                      std::to_string(entry.functionId) + " " + std::to_string(entry.messageId) +
                      " " + std::to_string(entry.line) + " " + std::to_string(entry.extraId) +
                      (entry.sizeCount == 2 ? " " + std::to_string(entry.sizes[0]) + " " +
                                                  std::to_string(entry.sizes[1])
                                            : std::string()));
  }
};
std::mutex AllThreadsLog::mutex;
std::vector<std::string> AllThreadsLog::entries;

// A load checks the containers on many threads ahead of their turn; it must
// come to exactly what one thread comes to: the same index in the same order,
// the same log entries in the same order, and the same files deleted, moved
// and left. The store holds damaged, foreign, duplicate, temporary and
// oversized files, and files that an earlier admission changes after a worker
// checked them (a container moved over a misnamed one, a name deleted by an
// eviction), under limits that evict during the load.
TEST_F(Store, ALoadOnManyThreadsComesToWhatOneThreadDoes) {
  std::vector<std::pair<std::string, std::string>> files;  // oldest first
  const auto add = [&](const std::string& name, const std::string& bytes) {
    files.emplace_back(name, bytes);
  };
  const auto valid = [](const std::string& content) {
    return ContainerBytes("v.txt", "/d/v.txt", content);
  };
  for (uint32_t i = 0; i < 24; ++i) {
    const std::string content = Content(400 + i, 2000 + 100 * i);
    add(HexDigest(content), valid(content));
  }
  std::string damaged = valid(Content(430, 3000));
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  const std::string moved = Content(431, 2500);    // a temporary moved over a misnamed container
  const std::string evicted = Content(432, 2600);  // a temporary whose name a later file has
  add("tmp-00000000000000aa", valid(moved));
  add("tmp-00000000000000bb", valid(evicted));
  add("copy", valid(Content(433, 1500)));
  add(HexDigest(Content(430, 3000)), damaged);
  add("tmp-00000000000000cc", damaged);
  std::string longName = valid(Content(438, 400));  // the name's length field beyond the file
  longName[40] = '\xFF';
  longName[41] = '\xFF';
  add(HexDigest(Content(438, 400)), longName);
  add("tmp-00000000000000dd", valid(Content(439, 400)).substr(0, 50));  // cut in the path field
  add("tmp", valid(Content(434, 1700)));
  add(std::string(64, 'e'), "not a container");
  add("notes.txt", "not a container");
  add(HexDigest(Content(435, 100)), ContainerBytes("w", "/w", Content(435, 100), 2));
  add("again", valid(Content(403, 2300)));  // a duplicate of a container above
  add(HexDigest(Content(436, 9000)), valid(Content(436, 9000)));  // over the smaller file limit
  add(HexDigest(moved), valid(Content(437, 1200)));
  add(HexDigest(evicted), valid(evicted));
  for (uint32_t i = 0; i < 24; ++i) {
    const std::string content = Content(440 + i, 700 + 10 * i);
    add(i % 3 == 0 ? "late-" + std::to_string(i) : HexDigest(content), valid(content));
  }

  const struct {
    const char* name;
    uint32_t maxCount;
    uint64_t maxTotal;
    uint64_t maxFile;
  } limits[] = {
      {"no limit reached", 1000, 1u << 30, 1u << 20},
      {"count of three", 3, 1u << 30, 1u << 20},
      {"count of one", 1, 1u << 30, 1u << 20},
      {"total of 20,000 bytes", 1000, 20000, 1u << 20},
      {"files of 8,000 bytes at most", 1000, 1u << 30, 8000},
  };
  struct Outcome {
    std::vector<std::string> index;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, std::string>> directory;  // name and bytes
  };
  for (const auto& limit : limits) {
    Outcome outcomes[2];
    const uint32_t workers[2] = {1, 8};
    for (int run = 0; run < 2; ++run) {
      TempDir store;
      ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(store.Path().c_str()));
      backupDirectory = store / "backup";
      ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string path = backupDirectory + "/" + files[i].first;
        WriteFile(path, files[i].second);
        ASSERT_TRUE(Vorn::Testing::SetFileTime(path, static_cast<int64_t>(1000 + i), 0));
      }
      settings.SetUInt32(Manager::kMaxBackupCountId, limit.maxCount);
      settings.SetUInt64(Manager::kMaxTotalSizeId, limit.maxTotal);
      settings.SetUInt64(Manager::kMaxFileSizeId, limit.maxFile);
      manager = std::make_unique<Manager>();
      manager->SetLoadWorkers(workers[run]);
      const Tarnel::Log::Callback before = Tarnel::Log::fnLogCallback;
      AllThreadsLog::entries.clear();
      Tarnel::Log::fnLogCallback = AllThreadsLog::Write;
      const bool initialised = manager->Init(&host, &settings);
      Tarnel::Log::fnLogCallback = before;
      ASSERT_TRUE(initialised);
      outcomes[run].index = IndexDigests();
      outcomes[run].log = AllThreadsLog::entries;
      for (const std::string& name : ListDirectory(backupDirectory)) {
        outcomes[run].directory.emplace_back(name, ReadFile(backupDirectory + "/" + name));
      }
      ExpectIndexMatchesDirectory({"notes.txt"});
    }
    EXPECT_FALSE(outcomes[0].index.empty()) << limit.name;
    EXPECT_EQ(outcomes[1].index, outcomes[0].index) << limit.name;
    EXPECT_EQ(outcomes[1].log, outcomes[0].log) << limit.name;
    EXPECT_TRUE(outcomes[1].directory == outcomes[0].directory) << limit.name;
  }
}

// The module may start threads of its own only as far as the host granted
// them; a host that grants none (the default) must see every file operation
// of a load, a backup and a restore on its own calling thread.
TEST_F(Store, StartsThreadsOfItsOwnOnlyAsTheHostGrants) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 1000);
  settings.SetUInt64(Manager::kMaxTotalSizeId, 1ull << 30);
  settings.SetUInt64(Manager::kMaxFileSizeId, 8 << 20);
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(product));
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(backupDirectory));
  // Enough containers for the load to share them out.
  constexpr size_t kSmall = 200;
  for (size_t i = 0; i < kSmall; ++i) {
    const std::string content = Content(900 + static_cast<uint32_t>(i), 100);
    WriteFile(backupDirectory + "/" + HexDigest(content), ContainerBytes("f", "/p/f", content));
  }
  const bool cores = std::thread::hardware_concurrency() >= 2;
  for (const uint32_t grant : {0u, 1u, 2u}) {
    settings.SetUInt32(Manager::kWorkerThreadsId, grant);
    const bool threadedLoad = grant >= 1 && cores;
    const bool threadedCopy = grant >= 2;
    {
      Vorn::Testing::OperationThreads threads(Testing::kRead | Testing::kWrite, threadedLoad);
      Start();
      EXPECT_EQ(threads.AnyElsewhere(), threadedLoad) << grant;
    }
    ASSERT_EQ(manager->Entries().size(), kSmall + grant);
    const std::string large = Content(77 + grant, Vorn::Backup::kOverlapMinimum * 2);
    {
      Vorn::Testing::OperationThreads threads(Testing::kRead | Testing::kWrite);
      ASSERT_TRUE(manager->FeedFile(Source("large.bin", large)));
      EXPECT_EQ(threads.AnyElsewhere(), threadedCopy) << grant;
    }
    const std::string destination = temp / ("out-" + std::to_string(grant));
    ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
    {
      Vorn::Testing::OperationThreads threads(Testing::kRead | Testing::kWrite);
      ASSERT_TRUE(manager->RestoreByDigest(HexDigest(large), destination));
      EXPECT_EQ(threads.AnyElsewhere(), threadedCopy) << grant;
    }
    EXPECT_EQ(ReadFile(destination + "/large.bin"), large);
    {
      // Held already: only read and hashed.
      Vorn::Testing::OperationThreads threads(Testing::kRead | Testing::kWrite);
      ASSERT_TRUE(manager->FeedFile(Source("again.bin", large)));
      EXPECT_EQ(threads.AnyElsewhere(), threadedCopy) << grant;
    }
    EXPECT_EQ(manager->Entries().size(), kSmall + grant + 1);
  }
}

// A restore by digest must write the one file under its original name, and
// refuse a digest text that is not the store's own form (upper case, empty).
TEST_F(Store, RestoresByDigestIntoAnExistingFolder) {
  Start();
  const std::string content = Content(7, 40000);
  ASSERT_TRUE(manager->FeedFile(Source("photo.jpg", content)));
  const std::string digest = HexDigest(content);
  const std::string destination = temp / "restored";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));

  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  log.Take();
  EXPECT_FALSE(manager->RestoreByDigest(upper, destination));
  EXPECT_FALSE(manager->RestoreByDigest("", destination));
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{288, 288}));

  ASSERT_TRUE(manager->RestoreByDigest(digest, destination));
  EXPECT_EQ(ReadFile(destination + "/photo.jpg"), content);
  EXPECT_EQ(ListDirectory(destination), std::vector<std::string>{"photo.jpg"});
  ExpectIndexMatchesDirectory();
}

// A restore by digest goes straight to the digest's record in the index,
// which must stay the record of that digest through every backup added at
// the end and every eviction from the front, and through a load: each held
// backup restores its own name and content, an evicted one none.
TEST_F(Store, RestoresByDigestEachHeldBackupThroughEvictionsAndALoad) {
  settings.SetUInt32(Manager::kMaxBackupCountId, 3);
  Start();
  std::vector<std::string> contents;
  for (uint32_t i = 0; i < 7; ++i) {
    contents.push_back(Content(300 + i, 100 + i));
    ASSERT_TRUE(manager->FeedFile(Source("f" + std::to_string(i), contents.back())));
  }
  for (const bool loaded : {false, true}) {
    if (loaded) {
      Start();
    }
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string destination =
          temp / ("out-" + std::to_string(loaded) + "-" + std::to_string(i));
      ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
      const bool held = i >= contents.size() - 3;
      EXPECT_EQ(manager->RestoreByDigest(HexDigest(contents[i]), destination), held)
          << i << (loaded ? " after the load" : "");
      EXPECT_EQ(ListDirectory(destination), held ? std::vector<std::string>{"f" + std::to_string(i)}
                                                 : std::vector<std::string>{})
          << i;
      if (held) {
        EXPECT_EQ(ReadFile(destination + "/f" + std::to_string(i)), contents[i]) << i;
      }
    }
  }
  ExpectIndexMatchesDirectory();
}

// One backup that cannot be restored must not stop the others: each failure
// is logged and the restore of everything still reports success.
TEST_F(Store, RestoreAllGoesOnPastFailures) {
  Start();
  ASSERT_TRUE(manager->FeedFile(Source("a", "A")));
  ASSERT_TRUE(manager->FeedFile(Source("b", "B")));
  log.Take();
  EXPECT_TRUE(manager->RestoreAll(temp / "missing"));
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{237, 297, 237, 297}));
  EXPECT_TRUE(manager->RestoreAll(temp.Path()));
  EXPECT_EQ(ReadFile(temp / "a"), "A");
  EXPECT_EQ(ReadFile(temp / "b"), "B");
}

// A restore must never destroy the file a user may need: a damaged container
// leaves an existing target as it was and no partial file beside it.
TEST_F(Store, ADamagedContainerLeavesTheTargetUntouched) {
  Start();
  const std::string content = Content(8, 30000);
  ASSERT_TRUE(manager->FeedFile(Source("doc.txt", content)));
  const std::string container = backupDirectory + "/" + HexDigest(content);
  std::string bytes = ReadFile(container);
  bytes[bytes.size() - 100] ^= 0x40;
  WriteFile(container, bytes);
  const std::string destination = temp / "out";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
  WriteFile(destination + "/doc.txt", "the user's current file");
  log.Take();
  EXPECT_FALSE(manager->RestoreByDigest(HexDigest(content), destination));
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{253, 289}));
  EXPECT_EQ(ReadFile(destination + "/doc.txt"), "the user's current file");
  EXPECT_EQ(ListDirectory(destination), std::vector<std::string>{"doc.txt"});
}

// The name in a container is data from disk: a restore writes only inside the
// destination, whatever the name says, and the backup stays in the store.
TEST_F(Store, HostileNamesInAContainerAreRefused) {
  const std::vector<std::string> names = {"", ".", "..", "../escaped", "a/b", "/etc/passwd"};
  const std::string destination = RestoreContainersNamed(names, 200);
  EXPECT_EQ(log.TakeLines(), RefusalLines(names.size()));
  EXPECT_EQ(ListDirectory(destination), std::vector<std::string>{});
  EXPECT_EQ(ListDirectory(temp / "out"), std::vector<std::string>{"inner"});
  EXPECT_EQ(manager->Entries().size(), names.size());
  ExpectIndexMatchesDirectory();
}

// On Windows a container's name that holds "..\", a drive, a share or a
// device would write outside the destination or to the device ("..\x" once
// restored beside it); on POSIX the same names are plain file names. Either
// way nothing may land outside the destination, and on Windows each is
// refused with the backup kept.
TEST_F(Store, WindowsPathsInAContainerNameStayInsideTheDestination) {
  const std::vector<std::string> names = {"..\\escaped",
                                          "..\\..\\escaped",
                                          "C:escaped",
                                          "C:\\escaped",
                                          "\\\\srv\\share\\escaped",
                                          "CON",
                                          "nul.txt",
                                          "a:stream",
                                          "trailing.",
                                          "trailing "};  // ten: the default count limit
  const std::string destination = RestoreContainersNamed(names, 300);
  EXPECT_EQ(ListDirectory(temp / "out"), std::vector<std::string>{"inner"});
  EXPECT_EQ(ListDirectory(temp.Path()), (std::vector<std::string>{"out", "product", "src"}));
  if (Vorn::Testing::UsesPosixPathRules()) {
    EXPECT_EQ(ListDirectory(destination).size(), names.size());
  } else {
    EXPECT_EQ(log.TakeLines(), RefusalLines(names.size()));
    EXPECT_EQ(ListDirectory(destination), std::vector<std::string>{});
  }
  EXPECT_EQ(manager->Entries().size(), names.size());
  ExpectIndexMatchesDirectory();
}

// A link planted at the target must be replaced, never followed: following it
// would overwrite the file it points to.
TEST_F(Store, RestoreReplacesASymbolicLinkWithoutFollowingIt) {
  Start();
  ASSERT_TRUE(manager->FeedFile(Source("config", "restored bytes")));
  const std::string destination = temp / "out";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
  WriteFile(temp / "elsewhere", "must stay");
  if (!Vorn::Testing::MakeFileLink(temp / "elsewhere", destination + "/config")) {
    GTEST_SKIP() << "symbolic links cannot be created here";
  }
  ASSERT_TRUE(manager->RestoreAll(destination));
  EXPECT_TRUE(Vorn::Testing::IsPlainFile(destination + "/config"));
  EXPECT_EQ(ReadFile(destination + "/config"), "restored bytes");
  EXPECT_EQ(ReadFile(temp / "elsewhere"), "must stay");
}

// A user who can write the destination must not take over a restore: a file
// planted where the partial file used to be written (theirs, open to all, or a
// hard link to a file elsewhere) is neither opened nor followed, the restored
// file is the restoring user's and private, and the file elsewhere keeps its
// bytes. This holds with files without a name and without them alike.
TEST_F(Store, ARestoreCannotBeTakenOverThroughTheDestination) {
  Start();
  const std::string content = Content(11, 5000);
  ASSERT_TRUE(manager->FeedFile(Source("report.txt", content)));
  const std::string planted = std::string(Manager::kRestorePrefix) + HexDigest(content);
  {
    TempDir probe;
    WriteFile(probe / "probe", "");
    if (!Vorn::Testing::SetOwner(probe / "probe", 65534)) {
      // Windows has no numbered owners to give a file to; nor has a user
      // other than root.
      GTEST_SKIP() << "files cannot be given to another user here";
    }
  }
  for (const bool anonymous : {true, false}) {
    TempDir destination;
    const std::string elsewhere = temp / (anonymous ? "elsewhere-1" : "elsewhere-2");
    WriteFile(elsewhere, "another user's file");
    ASSERT_TRUE(Vorn::Testing::MakeHardLink(elsewhere, destination / planted));
    const std::string open = std::string(Manager::kRestorePrefix) + "0123456789abcdef";
    WriteFile(destination / open, "planted, open to all");
    ASSERT_TRUE(Vorn::Testing::MakeOpenToAll(destination / open));
    ASSERT_TRUE(Vorn::Testing::SetOwner(destination / open, 65534));
    if (!anonymous) {
      Testing::ArmFault(Testing::kAnonymousFile, 1, Testing::FaultAction::kFail, true);
    }
    const bool restored = manager->RestoreFile(manager->Entries().front(), destination.Path());
    Testing::ClearFault();
    ASSERT_TRUE(restored) << anonymous;
    EXPECT_EQ(ReadFile(destination / "report.txt"), content);
    Vorn::Testing::FileFacts facts;
    ASSERT_TRUE(Vorn::Testing::ReadFileFacts(destination / "report.txt", facts));
    EXPECT_EQ(facts.owner, Vorn::Testing::CurrentUserId());
    EXPECT_EQ(facts.permissions, 0600u);
    EXPECT_EQ(facts.links, 1u);
    EXPECT_EQ(ReadFile(elsewhere), "another user's file");
    EXPECT_EQ(ReadFile(destination / open), "planted, open to all");
    EXPECT_EQ(ListDirectory(destination.Path()),
              (std::vector<std::string>{open, planted, "report.txt"}));
  }
}

// A restore killed half way leaves a partial file only where files without a
// name are not to be had; a later restore removes such a file when it is
// provably its own, and nothing of anyone else's.
TEST_F(Store, ALaterRestoreRemovesOnlyItsOwnStalePartialFiles) {
  Start();
  ASSERT_TRUE(manager->FeedFile(Source("a.txt", "A")));
  TempDir destination;
  WriteFile(destination / "probe", "");
  if (!Vorn::Testing::SetOwner(destination / "probe", Vorn::Testing::CurrentUserId())) {
    GTEST_SKIP() << "files cannot be given to a user here";
  }
  std::remove((destination / "probe").c_str());
  const auto plant = [&](const std::string& name, uint32_t owner, time_t written) {
    WriteFile(destination / name, "partial");
    ASSERT_TRUE(Vorn::Testing::SetOwner(destination / name, owner));
    ASSERT_TRUE(Vorn::Testing::SetFileTime(destination / name, written, 0));
  };
  const time_t now = time(nullptr);
  const uint32_t me = Vorn::Testing::CurrentUserId();
  const std::string partial = Manager::kRestorePrefix;
  plant(partial + "00000000000000aa", me, now - 7200);     // killed long ago: ours
  plant(partial + "00000000000000bb", me, now);            // perhaps still written
  plant(partial + "00000000000000cc", 65534, now - 7200);  // another user's
  plant(partial + std::string(64, 'd'), me, now - 7200);   // not of our form
  Testing::ArmFault(Testing::kAnonymousFile, 1, Testing::FaultAction::kFail, true);
  ASSERT_TRUE(manager->RestoreAll(destination.Path()));
  Testing::ClearFault();
  EXPECT_EQ(ListDirectory(destination.Path()),
            (std::vector<std::string>{partial + "00000000000000bb", partial + "00000000000000cc",
                                      partial + std::string(64, 'd'), "a.txt"}));
}

// Counting down to every file operation of a restore: a failure never leaves a
// partial file, and a file that stood at the target is unchanged.
TEST_F(Store, EveryFailedStepOfARestoreKeepsTheOldTarget) {
  Start();
  const std::string content = Content(9, 40000);
  ASSERT_TRUE(manager->FeedFile(Source("data.bin", content)));
  const Manager::FileMetadata record = manager->Entries().front();
  const std::string destination = temp / "out";
  ASSERT_TRUE(Vorn::Testing::MakeDirectory(destination));
  for (const Testing::FaultAction action :
       {Testing::FaultAction::kFail, Testing::FaultAction::kShort}) {
    bool fired = true;
    for (uint64_t n = 1; fired; ++n) {
      WriteFile(destination + "/data.bin", "old");
      Testing::ArmFault(Testing::kAnyOperation, n, action);
      const bool restored = manager->RestoreFile(record, destination);
      fired = Testing::FaultFired();
      Testing::ClearFault();
      log.Take();
      EXPECT_EQ(ListDirectory(destination), std::vector<std::string>{"data.bin"}) << n;
      EXPECT_TRUE(ReadFile(destination + "/data.bin") == (restored ? content : "old")) << n;
      EXPECT_TRUE(restored || fired) << n;
    }
  }
  ExpectIndexMatchesDirectory();
}

// The host parses the list report: records oldest first, keys in a fixed
// order, sizes above 32 bits intact and bytes that are not UTF-8 replaced.
TEST_F(Store, ReportListsTheIndexOldestFirstWithSortedKeys) {
  std::deque<Manager::FileMetadata> entries;
  EXPECT_EQ(Vorn::Backup::ListReportJson(entries, -1), R"({"event_name":"list"})");
  entries.push_back({"/d/a.txt", "a.txt", 1, "aa"});
  entries.push_back({"/d/b.txt", "b.txt", (1ull << 32) + 5, "bb"});
  entries.push_back({"/d/\xff.txt", "\xff.txt", 3, "cc"});
  EXPECT_EQ(
      Vorn::Backup::ListReportJson(entries, -1),
      R"({"body":[)"
      R"({"SHA256":"aa","original_name":"a.txt","original_path":"/d/a.txt","size":1},)"
      R"({"SHA256":"bb","original_name":"b.txt","original_path":"/d/b.txt","size":4294967301},)"
      "{\"SHA256\":\"cc\",\"original_name\":\"\xEF\xBF\xBD.txt\","
      "\"original_path\":\"/d/\xEF\xBF\xBD.txt\",\"size\":3}],"
      R"("event_name":"list"})");
}

// Names that are not UTF-8 made the report throw (an exception allocates
// outside the host allocator) before falling back to U+FFFD; the replacement
// must be had without any exception, for the debug copy and the host's copy.
TEST_F(Store, ReportOfNamesThatAreNotUtf8RaisesNoException) {
  const char* const names[] = {"\xff.txt", "a\xc3", "\xc0\xaf", "\xed\xa0\x80x", "ok\xe2\x82"};
  for (const char* name : names) {
    std::deque<Manager::FileMetadata> entries;
    entries.push_back({std::string("/d/") + name, name, 1, "aa"});
    const uint64_t before = Vorn::Testing::ExceptionsCreated();
    const std::string compact = Vorn::Backup::ListReportJson(entries, -1);
    const std::string indented = Vorn::Backup::ListReportJson(entries, 4);
    EXPECT_EQ(Vorn::Testing::ExceptionsCreated(), before) << compact;
    EXPECT_NE(compact.find("\xEF\xBF\xBD"), std::string::npos) << compact;
    EXPECT_NE(indented.find("\xEF\xBF\xBD"), std::string::npos) << indented;
  }
  if (!Vorn::Testing::NamesMayBeAnyBytes()) {
    return;  // no such file can exist here
  }
  Start();
  ASSERT_TRUE(manager->FeedFile(Source("\xff\xfe.txt", "A")));
  log.Take();
  const uint64_t before = Vorn::Testing::ExceptionsCreated();
  ASSERT_TRUE(manager->ReportList());
  EXPECT_EQ(Vorn::Testing::ExceptionsCreated(), before);
  const std::vector<Vorn::HostTool::HostServices::Report> reports = host.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].json.find("\xEF\xBF\xBD\xEF\xBF\xBD.txt"), std::string::npos);
  EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{278});
}

// The list report must reach the host as message 31 with a debug copy in the
// log, and a host that refuses it must make the event fail.
TEST_F(Store, ReportReachesTheHostWithADebugCopy) {
  Start();
  ASSERT_TRUE(manager->FeedFile(Source("a.txt", "A")));
  log.Take();
  ASSERT_TRUE(manager->ReportList());
  const std::vector<Vorn::HostTool::HostServices::Report> reports = host.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].type, 31u);
  EXPECT_EQ(reports[0].json, Vorn::Backup::ListReportJson(manager->Entries(), -1));
  const std::vector<Vorn::HostTool::CapturedEntry> entries = log.TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].numbers.level, 1u);
  EXPECT_EQ(entries[0].numbers.line, 278u);
  EXPECT_EQ(entries[0].text, Vorn::Backup::ListReportJson(manager->Entries(), 4));

  host.SetAccepting(false);
  EXPECT_FALSE(manager->ReportList());
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{278, 281}));
}

}  // namespace

// The damage table: one valid container and every way of damaging it that a
// disk, a crash or a hostile writer can produce, each placed in a store under
// the store's own name and under a foreign one and loaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backup/container.h"
#include "backup/manager.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Testing::ContainerBytes;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

constexpr uint64_t kMaxFileSize = 100;
constexpr uint64_t kMaxTotalSize = 1000;  // above the file-size limit, so the two differ

// A store in a temporary product directory, started with the limits above
// after `files` (name -> bytes) were put into its backup directory.
struct LoadedStore {
  explicit LoadedStore(const std::vector<std::pair<std::string, std::string>>& files) {
    backupDirectory = temp / "product/backup";
    std::filesystem::create_directories(backupDirectory);
    for (const auto& [name, bytes] : files) {
      WriteFile(backupDirectory + "/" + name, bytes);
    }
    EXPECT_TRUE(Tarnel::OS::Path::SetProductDirectory((temp / "product").c_str()));
    settings.SetUInt64(Manager::kMaxFileSizeId, kMaxFileSize);
    settings.SetUInt64(Manager::kMaxTotalSizeId, kMaxTotalSize);
    EXPECT_TRUE(manager.Init(&host, &settings));
  }

  std::vector<std::string> Indexed() const {
    std::vector<std::string> digests;
    for (const Manager::FileMetadata& record : manager.Entries()) {
      digests.push_back(record.sha256);
    }
    return digests;
  }

  // The names a restore of everything puts into a fresh folder, and their
  // contents.
  std::vector<std::pair<std::string, std::string>> RestoreAll() {
    const std::string destination = temp / "restored";
    std::filesystem::create_directories(destination);
    // False when any backup could not be restored: what came back is checked below.
    static_cast<void>(manager.RestoreAll(destination));
    std::vector<std::pair<std::string, std::string>> restored;
    for (const std::string& name : ListDirectory(destination)) {
      restored.emplace_back(name, ReadFile(destination + "/" + name));
    }
    return restored;
  }

  TempDir temp;
  std::string backupDirectory;
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  Manager manager;
};

std::string LittleEndian(uint32_t value) {
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

struct Damaged {
  std::string what;
  std::string bytes;
};

// Every damage of `valid`, a container holding the name "a.txt" and the path
// "/d/a.txt" (so its name length field is at 40, its path length field at 49
// and its content at 61).
std::vector<Damaged> DamagesOf(const std::string& valid, const std::string& content) {
  constexpr size_t kNameLengthAt = 40;
  constexpr size_t kPathLengthAt = 49;
  constexpr size_t kContentAt = 61;
  std::vector<Damaged> damages;
  const auto with = [&](size_t at, const std::string& field) {
    std::string bytes = valid;
    bytes.replace(at, field.size(), field);
    return bytes;
  };
  // Every byte of the fixed fields flipped: magic, version, digest and the
  // two length fields. The name and the path themselves are not covered by
  // the digest; a changed byte there is a different name, not damage.
  for (size_t i = 0; i < kContentAt; ++i) {
    if ((i >= kNameLengthAt + 4 && i < kPathLengthAt) || (i >= kPathLengthAt + 4)) {
      continue;
    }
    std::string bytes = valid;
    bytes[i] = static_cast<char>(bytes[i] ^ 0xFF);
    damages.push_back({"byte " + std::to_string(i) + " flipped", bytes});
  }
  for (size_t length = 0; length <= kContentAt + 16; ++length) {
    damages.push_back({"cut at " + std::to_string(length), valid.substr(0, length)});
  }
  for (const size_t extra : {size_t{1}, size_t{16}, size_t{16384}}) {
    damages.push_back({"extended by " + std::to_string(extra), valid + std::string(extra, 'x')});
  }
  const uint32_t pastTheEnd = static_cast<uint32_t>(valid.size() - kNameLengthAt - 4 + 1);
  for (const uint32_t length : {0xFFFFFFFFu, 0x80000000u, pastTheEnd}) {
    damages.push_back(
        {"name length " + std::to_string(length), with(kNameLengthAt, LittleEndian(length))});
    damages.push_back(
        {"path length " + std::to_string(length), with(kPathLengthAt, LittleEndian(length))});
  }
  // Off by one, and the right bytes in the reverse order.
  const uint32_t m = Vorn::Backup::kContainerMagic;
  const uint32_t reversed = (m >> 24) | ((m >> 8) & 0xFF00u) | ((m << 8) & 0xFF0000u) | (m << 24);
  for (const uint32_t magic : {0u, m - 1, reversed}) {
    damages.push_back({"magic " + std::to_string(magic), with(0, LittleEndian(magic))});
  }
  for (const uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
    damages.push_back({"version " + std::to_string(version), with(4, LittleEndian(version))});
  }
  const std::string otherDigest = Vorn::Testing::RawDigest(content + "!");
  damages.push_back({"digest of other content", with(8, otherDigest)});
  for (const size_t at : {kContentAt, valid.size() - 1}) {
    std::string bytes = valid;
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    damages.push_back({"content byte " + std::to_string(at) + " changed", bytes});
  }
  const std::string large = Content(9, kMaxFileSize + 1);
  damages.push_back(
      {"content over the file-size limit", ContainerBytes("a.txt", "/d/a.txt", large)});
  return damages;
}

// Every damaged container is rejected at load, never listed and never
// restored; it is deleted only when its name is the store's own.
TEST(DamageTable, EveryDamagedContainerIsRejected) {
  const std::string content = Content(1, 40);
  const std::string valid = ContainerBytes("a.txt", "/d/a.txt", content);
  const std::string digest = HexDigest(content);
  {
    // The table is only worth its cases if the undamaged container loads.
    LoadedStore store({{digest, valid}});
    ASSERT_EQ(store.Indexed(), std::vector<std::string>{digest});
    ASSERT_EQ(store.RestoreAll(),
              (std::vector<std::pair<std::string, std::string>>{{"a.txt", content}}));
  }
  const struct {
    const char* placement;
    std::string name;
    bool own;
  } placements[] = {
      {"under its digest name", digest, true},
      {"under another digest name", std::string(64, 'e'), true},
      {"under a foreign name", "notes.bin", false},
  };
  uint64_t loads = 0;
  uint64_t listed = 0;
  uint64_t restored = 0;
  uint64_t deleted = 0;
  uint64_t kept = 0;
  const std::vector<Damaged> damages = DamagesOf(valid, content);
  for (const Damaged& damage : damages) {
    for (const auto& placement : placements) {
      const std::string what = damage.what + " " + placement.placement;
      LoadedStore store({{placement.name, damage.bytes}});
      ++loads;
      EXPECT_TRUE(store.Indexed().empty()) << what;
      listed += store.Indexed().size();
      EXPECT_FALSE(store.manager.RestoreByDigest(digest, store.temp.Path())) << what;
      const size_t restoredFiles = store.RestoreAll().size();
      EXPECT_EQ(restoredFiles, 0u) << what;
      restored += restoredFiles;
      const std::vector<std::string> left = ListDirectory(store.backupDirectory);
      if (placement.own) {
        EXPECT_TRUE(left.empty()) << what;
        deleted += left.empty() ? 1u : 0u;
      } else {
        EXPECT_EQ(left, std::vector<std::string>{placement.name}) << what;
        EXPECT_TRUE(ReadFile(store.backupDirectory + "/" + placement.name) == damage.bytes) << what;
        kept += left.size() == 1 ? 1u : 0u;
      }
    }
  }
  std::printf(
      "damage table: %zu damaged containers, %llu loads, %llu deleted under the store's "
      "names, %llu kept under foreign names, listed %llu, restored %llu\n",
      damages.size(), static_cast<unsigned long long>(loads),
      static_cast<unsigned long long>(deleted), static_cast<unsigned long long>(kept),
      static_cast<unsigned long long>(listed), static_cast<unsigned long long>(restored));
}

// A duplicate found at load is dropped, never the indexed container itself:
// a store holding one valid container under its digest name and under
// another name must keep, list and restore it, whichever is older.
TEST(DamageTable, ADuplicateAtLoadKeepsTheIndexedContainer) {
  const std::string content = Content(2, 50);
  const std::string valid = ContainerBytes("b.txt", "/d/b.txt", content);
  const std::string digest = HexDigest(content);
  const struct {
    const char* what;
    bool digestNameOlder;
  } cases[] = {{"the other name older", false}, {"the digest name older", true}};
  for (const auto& test : cases) {
    TempDir temp;
    const std::string backupDirectory = temp / "product/backup";
    std::filesystem::create_directories(backupDirectory);
    const std::string digestPath = backupDirectory + "/" + digest;
    const std::string otherPath = backupDirectory + "/copy";
    WriteFile(digestPath, valid);
    WriteFile(otherPath, valid);
    const timespec older[2] = {{1000, 0}, {1000, 0}};
    const timespec newer[2] = {{2000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, digestPath.c_str(), test.digestNameOlder ? older : newer, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, otherPath.c_str(), test.digestNameOlder ? newer : older, 0), 0);
    ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory((temp / "product").c_str()));
    Vorn::HostTool::HostServices host;
    Vorn::HostTool::SettingsProvider settings;
    Manager manager;
    ASSERT_TRUE(manager.Init(&host, &settings));
    ASSERT_EQ(manager.Entries().size(), 1u) << test.what;
    EXPECT_EQ(manager.Entries().front().sha256, digest) << test.what;
    EXPECT_EQ(ListDirectory(backupDirectory), std::vector<std::string>{digest}) << test.what;
    EXPECT_TRUE(manager.RestoreByDigest(digest, temp.Path())) << test.what;
    EXPECT_TRUE(ReadFile(temp / "b.txt") == content) << test.what;
  }
}

}  // namespace

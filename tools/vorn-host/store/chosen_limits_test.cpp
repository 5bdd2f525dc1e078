// A watch given no settings kept at most 10 backups of 10 MiB in all and
// skipped files over 1 MiB: of 3,000 documents, 10 came back after an
// attack, and nothing said so. The limits it chooses must hold the folders'
// baseline with room for change, as far as the disk allows, and a store
// whose limits the folders outgrow must be told apart.
#include "tools/vorn-host/store/chosen_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Vorn::HostTool::ChooseLimits;
using Vorn::HostTool::FolderTally;
using Vorn::HostTool::LimitsHold;
using Vorn::HostTool::StoreLimits;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(ChosenLimits, HoldTheBaselineWithRoomForChange) {
  const struct {
    const char* name;
    FolderTally tally;
    uint64_t room;
    uint32_t count;
    uint64_t total;
    uint64_t file;
  } cases[] = {
      {"3,000 documents", {3000, 176 * kMiB, 5 * kMiB}, 100 * kGiB, 12000, 352 * kMiB, 10 * kMiB},
      {"an empty folder: the defaults", {0, 0, 0}, 100 * kGiB, 10, 10 * kMiB, kMiB},
      {"a disk that cannot give twice", {100, 8 * kGiB, kGiB}, 10 * kGiB, 400, 10 * kGiB, 2 * kGiB},
      {"no room at all: never below the defaults", {5, 100, 20}, 0, 20, 10 * kMiB, kMiB},
  };
  for (const auto& test : cases) {
    const StoreLimits limits = ChooseLimits(test.tally, test.room);
    EXPECT_EQ(limits.maxBackupCount, test.count) << test.name;
    EXPECT_EQ(limits.maxTotalSize, test.total) << test.name;
    EXPECT_EQ(limits.maxFileSize, test.file) << test.name;
    std::string shortfall;
    EXPECT_TRUE(LimitsHold(limits, test.tally, shortfall)) << test.name << ": " << shortfall;
  }
}

TEST(ChosenLimits, TellWhenTheFoldersOutgrowTheLimits) {
  const StoreLimits defaults;
  const struct {
    FolderTally tally;
    const char* says;  // null: the limits hold
  } cases[] = {
      {{10, 10 * kMiB, kMiB}, nullptr},
      {{11, 100, 10}, "11 files"},
      {{2, 10 * kMiB + 1, 100}, "bytes, more than"},
      {{1, kMiB + 1, kMiB + 1}, "above the limit"},
  };
  for (const auto& test : cases) {
    std::string shortfall;
    EXPECT_EQ(LimitsHold(defaults, test.tally, shortfall), test.says == nullptr) << shortfall;
    if (test.says != nullptr) {
      EXPECT_NE(shortfall.find(test.says), std::string::npos) << shortfall;
    }
  }
}

}  // namespace

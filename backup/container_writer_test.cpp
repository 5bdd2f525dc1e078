#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "core/testing/fault_control.h"
#include "host/tarnel/path.h"
#include "tests/support/container_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

namespace Testing = Tarnel::Testing;
using Vorn::Backup::Manager;

// The durable syncs (IFile::Flush) that `run` makes.
template <typename Run>
uint64_t SyncsOf(Run run) {
  Testing::ArmFault(Testing::kFlush, UINT64_MAX, Testing::FaultAction::kFail);
  run();
  const uint64_t syncs = Testing::OperationCount();
  Testing::ClearFault();
  return syncs;
}

// A backup synced its container twice (after the content, and again after the
// digest), and a content already held paid for a durable container all the
// same before it was thrown away: one sync per new container, none for a
// duplicate, and the duplicate's temporary gone.
TEST(ContainerWriter, SyncsANewContainerOnceAndADuplicateNever) {
  Vorn::Testing::TempDir temp;
  const std::string product = temp / "product";
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  settings.SetUInt64(Manager::kMaxFileSizeId, 16u << 20);
  settings.SetUInt64(Manager::kMaxTotalSizeId, 64u << 20);
  Vorn::Testing::LogCapture log;
  Manager manager;
  ASSERT_TRUE(manager.Init(&host, &settings));
  log.TakeLines();  // what the start-up says of the unset lists
  for (const size_t size : {size_t{5}, size_t{3} << 20}) {
    const std::string content = Vorn::Testing::Content(static_cast<uint32_t>(size), size);
    const std::string first = temp / ("first-" + std::to_string(size));
    const std::string again = temp / ("again-" + std::to_string(size));
    Vorn::Testing::WriteFile(first, content);
    Vorn::Testing::WriteFile(again, content);
    bool backedUp = false;
    EXPECT_EQ(SyncsOf([&] { backedUp = manager.FeedFile(first); }), 1u) << size;
    EXPECT_TRUE(backedUp);
    EXPECT_EQ(SyncsOf([&] { backedUp = manager.FeedFile(again); }), 0u) << size;
    EXPECT_TRUE(backedUp);
  }
  EXPECT_EQ(manager.Entries().size(), 2u);
  std::vector<std::string> expected;
  for (const Manager::FileMetadata& record : manager.Entries()) {
    expected.push_back(record.sha256);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Vorn::Testing::ListDirectory(product + "/backup"), expected);
  EXPECT_TRUE(log.TakeLines().empty());
}

}  // namespace

// Power loss: the store's steps run once under the core library's power-loss
// model, which at every sync point records what the disk would hold if the
// power failed there (unsynced data dropped or torn, names not yet made
// durable gone). Each of those states is put on disk in turn, loaded by a
// fresh manager and checked against the model of admission and eviction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "backup/manager.h"
#include "core/testing/power_loss.h"
#include "host/tarnel/path.h"
#include "tests/reliability/store_scenario.h"
#include "tests/support/container_fixture.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Manager;
using Vorn::Reliability::StoreScenario;
using Vorn::Reliability::Verdict;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace Testing = Tarnel::Testing;

// A manager on the product directory of the core library, as the module
// starts one.
struct StartedStore {
  StartedStore() { EXPECT_TRUE(manager.Init(&host, &settings)); }
  std::vector<std::string> Digests() const {
    std::vector<std::string> digests;
    for (const Manager::FileMetadata& record : manager.Entries()) {
      digests.push_back(record.sha256);
    }
    return digests;
  }
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  Manager manager;
};

// What the disk holds at each sync point of `run`, and whether the step the
// test waits for (`acknowledged`) had returned by then; the last state is the
// one after `run`.
struct Acknowledged {
  Testing::PowerLossImage image;
  bool acknowledged;
};
std::vector<Acknowledged> CutsOf(const std::vector<std::string>& directories,
                                 const std::function<void(bool& acknowledged)>& run) {
  std::vector<Acknowledged> cuts;
  bool acknowledged = false;
  EXPECT_TRUE(Testing::StartPowerLossModel(directories, [&] {
    cuts.push_back(
        Acknowledged{Testing::ImageAfterPowerLoss(Testing::Tearing::kWhole), acknowledged});
  }));
  run(acknowledged);
  cuts.push_back(
      Acknowledged{Testing::ImageAfterPowerLoss(Testing::Tearing::kWhole), acknowledged});
  Testing::StopPowerLossModel();
  return cuts;
}

// Puts each state that a power failure after the acknowledgement leaves on
// disk in turn and loads it: the index must be `expected`, oldest first.
void ExpectEveryLoadAfterTheAcknowledgement(const std::vector<Acknowledged>& cuts,
                                            const std::vector<std::string>& expected) {
  size_t checked = 0;
  for (const Acknowledged& cut : cuts) {
    if (!cut.acknowledged) {
      continue;
    }
    ASSERT_TRUE(Testing::RestorePowerLossImage(cut.image));
    const StartedStore next;
    EXPECT_EQ(next.Digests(), expected) << "state " << checked;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

struct PowerCut {
  Testing::PowerLossImage image;
  size_t completed;  // steps that had returned when the power failed
};

// Every prefix of a backup with eviction, a restore and a load: no state that
// a power failure can leave may lose an acknowledged backup or get a damaged
// container indexed.
TEST(PowerLoss, AtEverySyncPoint) {
  const StoreScenario scenario;
  size_t completed = 0;
  std::vector<PowerCut> cuts;
  const auto cut = [&] {
    for (const Testing::Tearing tearing : {Testing::Tearing::kWhole, Testing::Tearing::kTorn}) {
      cuts.push_back(PowerCut{Testing::ImageAfterPowerLoss(tearing), completed});
    }
  };
  ASSERT_TRUE(
      Testing::StartPowerLossModel({scenario.BackupDirectory(), scenario.Destination()}, cut));
  scenario.Run([&](size_t done) { completed = done; });
  cut();  // the power fails after the last step, before anything syncs again
  const uint64_t syncPoints = Testing::PowerLossSyncPoints();
  Testing::StopPowerLossModel();
  ASSERT_GT(syncPoints, 10u);

  Verdict total;
  for (const PowerCut& power : cuts) {
    ASSERT_TRUE(Testing::RestorePowerLossImage(power.image));
    total += scenario.Check(power.completed);
  }
  total.Report("power loss: " + std::to_string(syncPoints) + " sync points, " +
               std::to_string(cuts.size()) + " states checked");
}

// A new store: the product folder and its backup folder are made by the first
// start. Were they not synced into their parents, a power failure after the
// first backup was acknowledged could take the folders, and the backup with
// them, although the backup itself and its name were durable.
TEST(PowerLoss, ANewStoreKeepsItsFoldersAndFirstBackup) {
  const TempDir root;
  const std::string product = root / "product";
  const std::string content = Content(7, 3000);
  WriteFile(root / "letter.txt", content);
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));

  const std::vector<Acknowledged> cuts =
      CutsOf({root.Path(), product, product + "/backup"}, [&](bool& acknowledged) {
        StartedStore first;
        acknowledged = first.manager.FeedFile(root / "letter.txt");
        EXPECT_TRUE(acknowledged);
      });
  ExpectEveryLoadAfterTheAcknowledgement(cuts, {HexDigest(content)});
}

// The newest container's time is ahead of the clock (set back since): the
// next container's time is set after it, so that the next load still takes
// it for the newer. A data sync need not keep a time set by hand, so a power
// failure after the backup could leave the new container the older, and the
// next eviction would take it instead of the old one.
TEST(PowerLoss, AContainerKeepsTheTimeSetAfterTheNewest) {
  const TempDir root;
  const std::string product = root / "product";
  const std::string backups = product + "/backup";
  const std::string older = Content(8, 2000);
  const std::string newer = Content(9, 2000);
  WriteFile(root / "older.txt", older);
  WriteFile(root / "newer.txt", newer);
  ASSERT_TRUE(Tarnel::OS::Path::SetProductDirectory(product.c_str()));
  {
    StartedStore first;
    ASSERT_TRUE(first.manager.FeedFile(root / "older.txt"));
  }
  const timespec ahead[2] = {{std::time(nullptr) + 86400, 0}, {std::time(nullptr) + 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (backups + "/" + HexDigest(older)).c_str(), ahead, 0), 0);

  const std::vector<Acknowledged> cuts = CutsOf({backups}, [&](bool& acknowledged) {
    StartedStore second;
    acknowledged = second.manager.FeedFile(root / "newer.txt");
    EXPECT_TRUE(acknowledged);
  });
  ExpectEveryLoadAfterTheAcknowledgement(cuts, {HexDigest(older), HexDigest(newer)});
}

}  // namespace

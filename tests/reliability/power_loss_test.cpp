// Power loss: the store's steps run once under the core library's power-loss
// model, which at every sync point records what the disk would hold if the
// power failed there (unsynced data dropped or torn, names not yet made
// durable gone). Each of those states is put on disk in turn, loaded by a
// fresh manager and checked against the model of admission and eviction.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/testing/power_loss.h"
#include "tests/reliability/store_scenario.h"

namespace {

using Vorn::Reliability::StoreScenario;
using Vorn::Reliability::Verdict;
namespace Testing = Tarnel::Testing;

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

}  // namespace

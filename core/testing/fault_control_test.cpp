#include "core/testing/fault_control.h"

#include <gtest/gtest.h>

#include <string>

#include "host/tarnel/file.h"
#include "tests/support/temp_dir.h"

namespace Tarnel::Testing {
namespace {

// The loop that fault_control.h shows is how every fault sweep is written: if
// it did not reach each call in turn and end with a run that reached no fault,
// the sweeps built on it would leave failure paths untested or never end.
TEST(FaultControl, TheCountdownOfTheHeaderReachesEveryCallAndEnds) {
  Vorn::Testing::TempDir temp;
  const std::string path = temp / "f";
  uint64_t runs = 0;
  uint64_t failedRuns = 0;
  bool lastSucceeded = false;
  // A file written and made durable: an open, a write and a flush.
  const auto RunTheOperation = [&] {
    OS::File file;
    uint32_t count = 0;
    lastSucceeded = file.Create(path.c_str(), false) && file.Write("abcd", 4, &count) &&
                    count == 4 && file.Flush();
    ++runs;
  };
  const auto CheckTheStateAfterwards = [&] {
    if (!lastSucceeded) {
      ++failedRuns;
    } else {
      EXPECT_EQ(Vorn::Testing::ReadFile(path), "abcd") << runs;
    }
  };

  // The example of fault_control.h, as it stands there.
  for (uint64_t n = 1;; ++n) {
    ArmFault(kAnyOperation, n, FaultAction::kFail);
    RunTheOperation();
    bool fired = FaultFired();
    ClearFault();
    CheckTheStateAfterwards();
    if (!fired) break;  // the run completed without reaching call n
  }

  EXPECT_GE(runs, 3u);  // the open, the write (or its hand-over) and the flush each failed once
  EXPECT_EQ(failedRuns, runs - 1);
  EXPECT_TRUE(lastSucceeded);
}

}  // namespace
}  // namespace Tarnel::Testing

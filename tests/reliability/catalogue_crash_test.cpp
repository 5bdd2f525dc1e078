// Crash kills of the catalogue: a child adds rows in transactions of a few
// and is killed with SIGKILL at seeded random instants; after each kill the
// catalogue must open as it is (not torn, so not set aside), pass SQLite's
// own integrity check, and hold every row whose transaction the child saw
// committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/vorn-host/store/catalogue.h"

namespace {

using Vorn::HostTool::Catalogue;
using Vorn::HostTool::CatalogueRow;
using Vorn::HostTool::FileChange;

// Adds transactions of one to three rows of the path "/d/<round>" until
// killed, writing a byte to `report` after each commit.
[[noreturn]] void AddUntilKilled(const std::string& store, int round, int report) {
  Catalogue catalogue;
  std::string aside;
  std::string error;
  if (!catalogue.Open(store, aside, error)) {
    std::_Exit(2);
  }
  for (int64_t i = 0;; ++i) {
    std::vector<CatalogueRow> rows(static_cast<size_t>(1 + i % 3));
    for (CatalogueRow& row : rows) {
      row.time = i;
      row.change = FileChange::kBackedUp;
      row.path = "/d/" + std::to_string(round);
      row.digest = std::string(64, 'a');
    }
    if (!catalogue.Add(rows, error)) {
      std::_Exit(3);
    }
    const unsigned char count = static_cast<unsigned char>(rows.size());
    (void)!write(report, &count, 1);
  }
}

TEST(CatalogueCrash, KeepsEveryCommittedRowThroughKills) {
  Vorn::Testing::TempDir store;
  std::mt19937 random(20261231);
  for (int round = 0; round < 20; ++round) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeEnds[0]);
      AddUntilKilled(store.Path(), round, pipeEnds[1]);
    }
    close(pipeEnds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    size_t committed = 0;
    unsigned char count = 0;
    while (read(pipeEnds[0], &count, 1) == 1) {
      committed += count;
    }
    close(pipeEnds[0]);

    Catalogue catalogue;
    std::string aside;
    std::string error;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    EXPECT_TRUE(aside.empty()) << "round " << round << ": the catalogue was torn";
    EXPECT_TRUE(catalogue.Check(error)) << "round " << round << ": " << error;
    EXPECT_GE(catalogue.History("/d/" + std::to_string(round)).size(), committed)
        << "round " << round << ": a committed row was lost";
  }
}

}  // namespace

// Power loss under the catalogue: the host's rows go in through
// Catalogue::Add, one transaction after each backup and each deletion the
// watch sees, over three runs of the host, with the model of SQLite's own I/O
// (sqlite_power_loss.h) as SQLite's VFS. Before every sync and every
// deletion SQLite makes, and after every Add, the model says what the disk
// would hold if the power failed then. Each of those states is put on disk
// beside the containers the store held then and taken up as the host's next
// start does: a fresh catalogue opens it, the containers name the backups it
// does not know, and its history is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/sqlite_power_loss.h"
#include "tests/support/container_fixture.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/store/catalogue.h"

namespace {

using Vorn::HostTool::Catalogue;
using Vorn::HostTool::CatalogueRow;
using Vorn::HostTool::FileChange;
using Vorn::Reliability::DirectoryImage;
using Vorn::Reliability::RestoreDirectoryImage;
using Vorn::Reliability::SqlitePowerLoss;
using Vorn::Reliability::SqliteTearing;
using Vorn::Testing::TempDir;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kFirstTime = 1767225600 * kSecond;
constexpr int kHostRuns = 3;
constexpr size_t kContentSize = 4096;

// What the host records in one transaction.
enum class HostStep {
  kBackUp,         // a new content stored: a container and its row
  kAlreadyHeld,    // a copy of `from`'s content, which the store holds: a row alone
  kDeleted,        // the file is gone
  kFolderDeleted,  // the folder is gone: a row for each file below it, at once
};

struct PlannedStep {
  HostStep step;
  const char* path;
  const char* from;  // kAlreadyHeld
};

// One run of the host; each run stores contents of its own.
constexpr PlannedStep kHostRun[] = {
    {HostStep::kBackUp, "/w/a.txt", nullptr},
    {HostStep::kBackUp, "/w/sub/b.txt", nullptr},
    {HostStep::kAlreadyHeld, "/w/c.txt", "/w/a.txt"},
    {HostStep::kBackUp, "/w/sub/d.txt", nullptr},
    {HostStep::kDeleted, "/w/a.txt", nullptr},
    {HostStep::kBackUp, "/w/c.txt", nullptr},
    {HostStep::kFolderDeleted, "/w/sub", nullptr},
    {HostStep::kBackUp, "/w/a.txt", nullptr},
    {HostStep::kAlreadyHeld, "/w/sub/b.txt", "/w/c.txt"},
    {HostStep::kDeleted, "/w/c.txt", nullptr},
};
constexpr size_t kStepsPerRun = std::size(kHostRun);

using PathState = std::map<std::string, std::string>;  // path -> digest

struct HostTransaction {
  int64_t time = 0;  // every row's
  std::vector<CatalogueRow> rows;
  std::string containerName;  // kBackUp: the container the store holds from then on
  std::string container;
  PathState after;  // the paths' contents once it is in
};

std::vector<HostTransaction> HostTransactions() {
  std::vector<HostTransaction> transactions;
  PathState state;
  for (int run = 0; run < kHostRuns; ++run) {
    for (size_t i = 0; i < kStepsPerRun; ++i) {
      const PlannedStep& planned = kHostRun[i];
      HostTransaction transaction;
      transaction.time = kFirstTime + static_cast<int64_t>(transactions.size()) * kSecond;
      const auto add = [&](FileChange change, const std::string& path, const std::string& digest) {
        CatalogueRow row;
        row.time = transaction.time;
        row.change = change;
        row.path = path;
        row.digest = digest;
        row.size = digest.empty() ? 0 : kContentSize;
        transaction.rows.push_back(row);
        if (change == FileChange::kDeleted) {
          state.erase(path);
        } else {
          state[path] = digest;
        }
      };
      switch (planned.step) {
        case HostStep::kBackUp: {
          const std::string content =
              Vorn::Testing::Content(static_cast<uint32_t>(run * 100) + static_cast<uint32_t>(i),
                                     kContentSize);
          transaction.containerName = Vorn::Testing::HexDigest(content);
          const std::string path = planned.path;
          transaction.container =
              Vorn::Testing::ContainerBytes(path.substr(path.rfind('/') + 1), path, content);
          add(FileChange::kBackedUp, path, transaction.containerName);
          break;
        }
        case HostStep::kAlreadyHeld:
          add(FileChange::kAlreadyHeld, planned.path, state.at(planned.from));
          break;
        case HostStep::kDeleted:
          add(FileChange::kDeleted, planned.path, "");
          break;
        case HostStep::kFolderDeleted: {
          const std::string below = std::string(planned.path) + "/";
          std::vector<std::string> gone;
          for (const auto& [path, digest] : state) {
            if (path.compare(0, below.size(), below) == 0) {
              gone.push_back(path);
            }
          }
          for (const std::string& path : gone) {
            add(FileChange::kDeleted, path, "");
          }
          break;
        }
      }
      transaction.after = state;
      transactions.push_back(std::move(transaction));
    }
  }
  return transactions;
}

std::string Describe(const std::vector<HostTransaction>& transactions, size_t index) {
  std::string text = "transaction " + std::to_string(index) + " (";
  for (const CatalogueRow& row : transactions[index].rows) {
    text += row.change == FileChange::kBackedUp      ? "backed up "
            : row.change == FileChange::kAlreadyHeld ? "already held "
                                                     : "deleted ";
    text += row.path + (&row == &transactions[index].rows.back() ? ")" : ", ");
  }
  return text;
}

const char* TearingName(SqliteTearing tearing) {
  switch (tearing) {
    case SqliteTearing::kWhole:
      return "unsynced writes lost";
    case SqliteTearing::kTorn:
      return "unsynced writes torn";
    case SqliteTearing::kScattered:
      return "unsynced writes scattered";
  }
  return "";
}

// How `found` differs from `expected`, path by path.
std::string Differences(const PathState& found, const PathState& expected) {
  std::string text;
  for (const auto& [path, digest] : expected) {
    const auto there = found.find(path);
    if (there == found.end()) {
      text += " " + path + " is missing;";
    } else if (there->second != digest) {
      text += " " + path + " has another content;";
    }
  }
  for (const auto& [path, digest] : found) {
    if (expected.count(path) == 0) {
      text += " " + path + " is there, deleted;";
    }
  }
  return text;
}

struct CatalogueCut {
  DirectoryImage image;
  SqliteTearing tearing;
  size_t returned;  // Adds that had returned when the power failed
};

bool SameRows(std::vector<CatalogueRow> found, std::vector<CatalogueRow> added) {
  const auto byPath = [](const CatalogueRow& a, const CatalogueRow& b) { return a.path < b.path; };
  std::sort(found.begin(), found.end(), byPath);
  std::sort(added.begin(), added.end(), byPath);
  return std::equal(found.begin(), found.end(), added.begin(), added.end(),
                    [](const CatalogueRow& a, const CatalogueRow& b) {
                      return a.time == b.time && a.change == b.change && a.path == b.path &&
                             a.digest == b.digest && a.size == b.size;
                    });
}

// Takes up the store as the host's next start does and lists what it finds
// wrong: the catalogue must open as it is and pass SQLite's check; each
// transaction must be there whole or not at all, every one whose Add had
// returned whole (but one of a stored content, which its container tells
// again), none that had not begun; and once the containers have named
// what it lacks, its state at each acknowledged step must be that step's.
std::vector<std::string> CheckCut(const std::string& store,
                                  const std::vector<HostTransaction>& transactions,
                                  const CatalogueCut& cut) {
  std::vector<std::string> problems;
  const std::string at =
      "power failed after " + std::to_string(cut.returned) + " Adds, " + TearingName(cut.tearing);
  Catalogue catalogue;
  std::string aside;
  std::string error;
  if (!catalogue.Open(store, aside, error)) {
    problems.push_back(at + ": the catalogue does not open: " + error);
    return problems;
  }
  if (!aside.empty()) {
    problems.push_back(at + ": the catalogue was set aside as damaged");
  }
  if (!catalogue.Check(error)) {
    problems.push_back(at + ": SQLite finds the catalogue damaged: " + error);
  }

  std::set<std::string> paths;
  for (const HostTransaction& transaction : transactions) {
    for (const CatalogueRow& row : transaction.rows) {
      paths.insert(row.path);
    }
  }
  std::map<int64_t, std::vector<CatalogueRow>> found;  // time -> rows
  for (const std::string& path : paths) {
    for (CatalogueRow& row : catalogue.History(path)) {
      found[row.time].push_back(std::move(row));
    }
  }
  for (size_t k = 0; k < transactions.size(); ++k) {
    const auto rows = found.find(transactions[k].time);
    if (rows == found.end()) {
      // A stored content's row may go: its container tells it again, as the
      // state below shows. No other row may.
      if (k < cut.returned && transactions[k].containerName.empty()) {
        problems.push_back(at + ": the acknowledged " + Describe(transactions, k) + " is lost");
      }
      continue;
    }
    if (!SameRows(rows->second, transactions[k].rows)) {
      problems.push_back(at + ": " + Describe(transactions, k) +
                         " is there in part: " + std::to_string(rows->second.size()) + " rows");
    } else if (k > cut.returned) {
      problems.push_back(at + ": " + Describe(transactions, k) + " is there before its Add began");
    }
    found.erase(rows);
  }
  if (!found.empty()) {
    problems.push_back(at + ": rows of no transaction, at " + std::to_string(found.size()) +
                       " times");
  }

  size_t added = 0;
  if (!Vorn::HostTool::RecordContainers(catalogue, store + "/backup", added, error)) {
    problems.push_back(at + ": the containers cannot be recorded: " + error);
  }
  for (size_t k = 0; k < cut.returned; ++k) {
    PathState state;
    for (const CatalogueRow& row : catalogue.StateAt(transactions[k].time)) {
      state[row.path] = row.digest;
    }
    if (state != transactions[k].after) {
      problems.push_back(at + ": after the containers were recorded, the state after the " +
                         Describe(transactions, k) +
                         " differs:" + Differences(state, transactions[k].after));
    }
  }
  return problems;
}

// Every state a power failure can leave while the host records its rows: no
// acknowledged row may be lost that no container can tell again (a lost
// deletion brings the deleted file back into every later restore), no
// transaction torn, and the catalogue never damaged.
TEST(CataloguePowerLoss, KeepsEveryAcknowledgedTransactionAtEveryCut) {
  const std::vector<HostTransaction> transactions = HostTransactions();
  TempDir run;
  size_t returned = 0;
  std::vector<CatalogueCut> cuts;
  const SqlitePowerLoss* watching = nullptr;
  const auto cut = [&] {
    if (watching == nullptr) {
      return;
    }
    for (const SqliteTearing tearing :
         {SqliteTearing::kWhole, SqliteTearing::kTorn, SqliteTearing::kScattered}) {
      cuts.push_back(CatalogueCut{watching->ImageAfterPowerLoss(tearing), tearing, returned});
    }
  };
  uint64_t syncPoints = 0;
  {
    SqlitePowerLoss model(run.Path(), cut);
    ASSERT_TRUE(model.Registered());
    watching = &model;
    for (int host = 0; host < kHostRuns; ++host) {
      Catalogue catalogue;
      std::string aside;
      std::string error;
      ASSERT_TRUE(catalogue.Open(run.Path(), aside, error)) << error;
      for (size_t i = 0; i < kStepsPerRun; ++i) {
        std::vector<CatalogueRow> rows = transactions[returned].rows;
        ASSERT_TRUE(catalogue.Add(rows, error)) << error;
        ++returned;
        cut();
      }
    }  // the last connection checkpoints the log into the database and deletes it
    syncPoints = model.SyncPoints();
    watching = nullptr;
  }
  ASSERT_GT(syncPoints, 0u) << "the model saw none of the catalogue's syncs";

  TempDir store;
  const std::string backup = store / "backup";
  std::filesystem::create_directory(backup);
  size_t stored = 0;
  std::vector<std::string> problems;
  for (const CatalogueCut& power : cuts) {
    // A backup's container is durable before its row is added: the store
    // holds the one of the Add in flight too.
    for (; stored < transactions.size() && stored <= power.returned; ++stored) {
      const HostTransaction& transaction = transactions[stored];
      if (transaction.containerName.empty()) {
        continue;
      }
      const std::string path = backup + "/" + transaction.containerName;
      Vorn::Testing::WriteFile(path, transaction.container);
      ASSERT_TRUE(Vorn::Testing::SetFileTime(path, transaction.time / kSecond, 0));
    }
    ASSERT_TRUE(RestoreDirectoryImage(store.Path(), power.image));
    for (std::string& problem : CheckCut(store.Path(), transactions, power)) {
      problems.push_back(std::move(problem));
    }
  }
  std::printf("catalogue power loss: %llu sync points, %zu states checked, %zu faults\n",
              static_cast<unsigned long long>(syncPoints), cuts.size(), problems.size());
  for (size_t i = 0; i < problems.size() && i < 20; ++i) {
    ADD_FAILURE() << problems[i];
  }
}

}  // namespace

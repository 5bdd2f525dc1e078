// The catalogue is the store's history: which content each path had when. It
// must tell a path's state at any time (nothing created later, nothing
// deleted before), keep every row a committed transaction wrote, and never
// leave a store without a history when its database is damaged.
#include "tools/vorn-host/store/catalogue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::Catalogue;
using Vorn::HostTool::CatalogueRow;
using Vorn::HostTool::FileChange;
using Vorn::HostTool::Incident;
using Vorn::HostTool::IncidentProcess;
using Vorn::HostTool::IncidentState;
using Vorn::Testing::TempDir;

CatalogueRow Row(int64_t time, FileChange change, const std::string& path,
                 const std::string& digest = std::string(),
                 const std::string& otherPath = std::string()) {
  CatalogueRow row;
  row.time = time;
  row.change = change;
  row.path = path;
  row.digest = digest;
  row.otherPath = otherPath;
  return row;
}

// "path=digest" for each row, in their order.
std::vector<std::string> Contents(const std::vector<CatalogueRow>& rows) {
  std::vector<std::string> found;
  for (const CatalogueRow& row : rows) {
    found.push_back(row.path + "=" + row.digest);
  }
  return found;
}

TEST(Catalogue, TellsEachPathsContentAtAnyTime) {
  TempDir store;
  Catalogue catalogue;
  std::string aside;
  std::string error;
  ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
  EXPECT_TRUE(catalogue.Created());
  std::vector<CatalogueRow> rows = {
      Row(10, FileChange::kBackedUp, "/d/a.txt", "a1"),
      Row(20, FileChange::kBackedUp, "/d/b.txt", "b1"),
      Row(30, FileChange::kAlreadyHeld, "/d/a.txt", "b1"),  // a twin of b
      Row(40, FileChange::kDeleted, "/d/b.txt"),
      Row(50, FileChange::kBackedUp, "/d/c.txt", "c1"),
      Row(50, FileChange::kBackedUp, "/d/c.txt", "c2"),  // the same moment: the later row wins
  };
  ASSERT_TRUE(catalogue.Add(rows, error)) << error;
  EXPECT_LT(rows[0].id, rows[1].id);

  const auto digests = [&catalogue](int64_t time) {
    std::vector<std::string> found;
    for (const CatalogueRow& row : catalogue.StateAt(time)) {
      found.push_back(row.path + "=" + row.digest);
    }
    return found;
  };
  EXPECT_EQ(digests(5), std::vector<std::string>{});
  EXPECT_EQ(digests(10), std::vector<std::string>{"/d/a.txt=a1"});
  EXPECT_EQ(digests(25), (std::vector<std::string>{"/d/a.txt=a1", "/d/b.txt=b1"}));
  EXPECT_EQ(digests(35), (std::vector<std::string>{"/d/a.txt=b1", "/d/b.txt=b1"}));
  EXPECT_EQ(digests(45), std::vector<std::string>{"/d/a.txt=b1"});
  EXPECT_EQ(digests(INT64_MAX), (std::vector<std::string>{"/d/a.txt=b1", "/d/c.txt=c2"}));
  EXPECT_EQ(catalogue.History("/d/a.txt").size(), 2u);
  EXPECT_EQ(catalogue.FirstTime(), 10);
}

// A rename moves a content from one path to another at a time; a creation
// tells no content. The tree at a time had the old path's content at the new
// path and nothing at the old one: a restore that put the old name back, or
// lost the file under its new one, or let a creation's notice told after the
// content's row hide that content, gives the user the wrong tree.
TEST(Catalogue, FollowsRenamesAndCreations) {
  TempDir store;
  Catalogue catalogue;
  std::string aside;
  std::string error;
  ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
  std::vector<CatalogueRow> rows = {
      Row(10, FileChange::kBackedUp, "/d/a.txt", "a1"), Row(20, FileChange::kCreated, "/d/n.txt"),
      Row(25, FileChange::kBackedUp, "/d/n.txt", "n1"),
      Row(30, FileChange::kRenamedTo, "/d/a.txt", "", "/d/sub/a.txt"),
      Row(30, FileChange::kRenamedFrom, "/d/sub/a.txt", "a1", "/d/a.txt"),
      // Renamed before the catalogue knew its content: none is known at the
      // new path either.
      Row(40, FileChange::kRenamedTo, "/d/n.txt", "", "/d/x.txt"),
      Row(40, FileChange::kRenamedFrom, "/d/x.txt", "", "/d/n.txt"),
      Row(45, FileChange::kBackedUp, "/d/sub.txt", "s1"),
      Row(45, FileChange::kBackedUp, "/d/sub2/z.txt", "z1"),
      Row(50, FileChange::kCreated, "/d/sub/a.txt"),  // told after the content it came with
      Row(60, FileChange::kCreated, "/d/a.txt"),      // a new file, not backed up yet
  };
  ASSERT_TRUE(catalogue.Add(rows, error)) << error;

  const struct {
    int64_t time;
    std::vector<std::string> state;
  } cases[] = {
      {5, {}},
      {20, {"/d/a.txt=a1"}},
      {25, {"/d/a.txt=a1", "/d/n.txt=n1"}},
      {30, {"/d/n.txt=n1", "/d/sub/a.txt=a1"}},
      {40, {"/d/sub/a.txt=a1"}},
      {60, {"/d/sub.txt=s1", "/d/sub/a.txt=a1", "/d/sub2/z.txt=z1"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Contents(catalogue.StateAt(test.time)), test.state) << test.time;
  }
  EXPECT_EQ(Contents(catalogue.PathsBelow("/d/sub")), std::vector<std::string>{"/d/sub/a.txt=a1"});
  EXPECT_EQ(Contents(catalogue.PathsBelow("/d/")).size(), 3u);
  const std::optional<CatalogueRow> moved = catalogue.NewestOf("/d/sub/a.txt");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->otherPath, "/d/a.txt");
  for (const char* gone : {"/d/a.txt", "/d/n.txt", "/d/x.txt", "/d/sub"}) {
    EXPECT_FALSE(catalogue.NewestOf(gone).has_value()) << gone;
  }
  const std::vector<CatalogueRow> history = catalogue.History("/d/a.txt");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].change, FileChange::kRenamedTo);
  EXPECT_EQ(history[1].otherPath, "/d/sub/a.txt");
}

// A catalogue of the first layout, which kept no path for a rename's other
// end: made aside as no catalogue, it lost the store's whole history. It is
// brought up to the layout in place, every row kept.
TEST(Catalogue, UpgradesAnOlderLayoutInPlace) {
  TempDir store;
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(Catalogue::PathIn(store.Path()).c_str(), &old), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(old,
                         "CREATE TABLE changes (id INTEGER PRIMARY KEY, time INTEGER NOT NULL, "
                         "change INTEGER NOT NULL, path BLOB NOT NULL, digest TEXT, size INTEGER "
                         "NOT NULL DEFAULT 0, mode INTEGER NOT NULL DEFAULT 0, owner INTEGER NOT "
                         "NULL DEFAULT 0, modified INTEGER NOT NULL DEFAULT 0, pid INTEGER NOT "
                         "NULL DEFAULT 0, executable BLOB);"
                         "INSERT INTO changes (time, change, path, digest, size) VALUES (7, 1, "
                         "CAST('/d/a.txt' AS BLOB), 'a1', 2);"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);
  for (int open = 0; open < 2; ++open) {
    Catalogue catalogue;
    std::string aside;
    std::string error;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    EXPECT_FALSE(catalogue.Created());
    EXPECT_TRUE(aside.empty()) << aside;
    if (open == 0) {
      std::vector<CatalogueRow> rows = {Row(8, FileChange::kRenamedTo, "/d/a.txt", "", "/d/b.txt"),
                                        Row(8, FileChange::kRenamedFrom, "/d/b.txt", "a1",
                                            "/d/a.txt")};
      ASSERT_TRUE(catalogue.Add(rows, error)) << error;
    }
    EXPECT_EQ(Contents(catalogue.StateAt(7)), std::vector<std::string>{"/d/a.txt=a1"});
    EXPECT_EQ(Contents(catalogue.Newest()), std::vector<std::string>{"/d/b.txt=a1"});
    ASSERT_EQ(catalogue.History("/d/a.txt").size(), 2u);
    EXPECT_EQ(catalogue.History("/d/a.txt")[0].size, 2u);
    EXPECT_EQ(catalogue.History("/d/a.txt")[1].otherPath, "/d/b.txt");
  }
}

TEST(Catalogue, KeepsWhatWasWrittenAcrossOpens) {
  TempDir store;
  std::string aside;
  std::string error;
  {
    Catalogue catalogue;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    std::vector<CatalogueRow> rows = {Row(1, FileChange::kBackedUp, "/d/\xff\n.txt", "x")};
    ASSERT_TRUE(catalogue.Add(rows, error)) << error;
  }
  Catalogue again;
  ASSERT_TRUE(again.Open(store.Path(), aside, error)) << error;
  EXPECT_FALSE(again.Created());
  ASSERT_EQ(again.History("/d/\xff\n.txt").size(), 1u);  // a name of any bytes
  EXPECT_TRUE(aside.empty());
}

// A file in the catalogue's place that is no catalogue (damaged, or another
// program's) must not stop the store: it is kept aside and a new one made.
TEST(Catalogue, KeepsWhatIsNoCatalogueAsideAndStartsAnew) {
  TempDir store;
  const std::string path = Catalogue::PathIn(store.Path());
  const std::vector<std::string> contents = {"not a database at all",
                                             std::string("SQLite format 3\0garbage", 24)};
  for (const std::string& content : contents) {
    Vorn::Testing::WriteFile(path, content);
    std::string aside;
    {
      Catalogue catalogue;
      std::string error;
      ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
      EXPECT_TRUE(catalogue.Created());
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(Vorn::Testing::ReadFile(aside), content);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix);
      std::filesystem::remove(aside + suffix);
    }
  }
}

// The watch records from several threads at once through one catalogue: two
// transactions on one connection made the second fail ("cannot start a
// transaction within a transaction"), and a twin backed up beside its twin
// lost its row. Every row of every thread must be kept.
TEST(Catalogue, KeepsTheRowsOfThreadsWritingAtOnce) {
  TempDir store;
  Catalogue catalogue;
  std::string aside;
  std::string error;
  ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&catalogue, &failed, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<CatalogueRow> rows = {
            Row(i, FileChange::kBackedUp, "/d/" + std::to_string(t), std::to_string(i))};
        std::string why;
        if (!catalogue.Add(rows, why)) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(catalogue.History("/d/" + std::to_string(t)).size(), 50u) << t;
  }
}

// An incident is what the user acts on after the watch stopped a writer: its
// processes (each with the start time that tells it from a later process of
// the same id), the files to bring back and why it was judged so. Each must
// come back whole, lists of any bytes and empty words included, and a second
// incident must not take the first one's processes.
Incident SampleIncident() {
  Incident incident;
  incident.detected = 2000;
  incident.firstChange = 1000;
  incident.user = 1001;
  incident.executables = {"/tmp/\xff enc", "/usr/bin/python3"};
  IncidentProcess first;
  first.processId = 4242;
  first.startTime = 0xFFFFFFFFFFull;
  first.executable = "/tmp/\xff enc";
  first.commandLine = {"enc", "", "--all\nfiles"};
  IncidentProcess second;
  second.processId = 4243;
  second.startTime = 7;
  second.executable = "/usr/bin/python3";
  incident.processes = {first, second};
  incident.files = {"/d/a.txt", "/d/b \x01.pdf"};
  incident.signals = R"({"rewrites":{"value":12,"threshold":5}})";
  incident.response = "stopped";
  return incident;
}

void ExpectSame(const Incident& found, const Incident& written) {
  EXPECT_EQ(found.id, written.id);
  EXPECT_EQ(found.detected, written.detected);
  EXPECT_EQ(found.firstChange, written.firstChange);
  EXPECT_EQ(found.user, written.user);
  EXPECT_EQ(found.executables, written.executables);
  EXPECT_EQ(found.files, written.files);
  EXPECT_EQ(found.signals, written.signals);
  EXPECT_EQ(found.state, written.state);
  EXPECT_EQ(found.response, written.response);
  ASSERT_EQ(found.processes.size(), written.processes.size());
  for (size_t i = 0; i < found.processes.size(); ++i) {
    EXPECT_EQ(found.processes[i].processId, written.processes[i].processId);
    EXPECT_EQ(found.processes[i].startTime, written.processes[i].startTime);
    EXPECT_EQ(found.processes[i].executable, written.processes[i].executable);
    EXPECT_EQ(found.processes[i].commandLine, written.processes[i].commandLine);
  }
}

TEST(Catalogue, KeepsIncidentsWholeAndTheirStates) {
  TempDir store;
  std::string aside;
  std::string error;
  Incident first = SampleIncident();
  Incident second;
  second.detected = 3000;
  second.firstChange = 2500;
  second.executables = {"/bin/sh"};
  second.response = "killed";
  second.state = IncidentState::kKilled;
  {
    Catalogue catalogue;
    ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
    EXPECT_TRUE(catalogue.Incidents().empty());
    ASSERT_TRUE(catalogue.AddIncident(first, error)) << error;
    ASSERT_TRUE(catalogue.AddIncident(second, error)) << error;
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    ASSERT_TRUE(catalogue.SetIncidentState(1, IncidentState::kReleased, error)) << error;
    first.state = IncidentState::kReleased;
    // What the watch learns after the stop: more files, an earlier first
    // change, and a process that joined the group.
    second.files = {"/d/x.txt", "/d/x.txt.locked"};
    second.firstChange = 2400;
    IncidentProcess joined;
    joined.processId = 77;
    joined.startTime = 12345;
    joined.executable = "/bin/sh";
    joined.commandLine = {"sh", "-c", "x"};
    second.processes.push_back(joined);
    ASSERT_TRUE(catalogue.UpdateIncident(2, second.files, second.firstChange, {joined}, error))
        << error;
    for (const int64_t unknown : {0, 3, -1}) {
      EXPECT_FALSE(catalogue.FindIncident(unknown).has_value()) << unknown;
      error.clear();
      EXPECT_FALSE(catalogue.SetIncidentState(unknown, IncidentState::kGone, error)) << unknown;
      EXPECT_NE(error.find("no incident"), std::string::npos) << error;
    }
  }
  Catalogue again;
  ASSERT_TRUE(again.Open(store.Path(), aside, error)) << error;
  const std::vector<Incident> all = again.Incidents();
  ASSERT_EQ(all.size(), 2u);
  ExpectSame(all[0], first);
  ExpectSame(all[1], second);
  const std::optional<Incident> found = again.FindIncident(2);
  ASSERT_TRUE(found.has_value());
  ExpectSame(*found, second);
}

// A catalogue of the layout before incidents, with a store's history in it:
// the upgrade must keep every row and give it the incidents' tables.
TEST(Catalogue, UpgradesTheLayoutBeforeIncidentsKeepingItsRows) {
  TempDir store;
  {
    Catalogue current;
    std::string aside;
    std::string error;
    ASSERT_TRUE(current.Open(store.Path(), aside, error)) << error;
    std::vector<CatalogueRow> rows = {Row(7, FileChange::kBackedUp, "/d/a.txt", "a1")};
    ASSERT_TRUE(current.Add(rows, error)) << error;
  }
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(Catalogue::PathIn(store.Path()).c_str(), &old), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(old,
                         "DROP TABLE incident_processes; DROP TABLE incidents; "
                         "PRAGMA user_version=2;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);
  Catalogue catalogue;
  std::string aside;
  std::string error;
  ASSERT_TRUE(catalogue.Open(store.Path(), aside, error)) << error;
  EXPECT_TRUE(aside.empty()) << aside;
  EXPECT_FALSE(catalogue.Created());
  EXPECT_EQ(Contents(catalogue.Newest()), std::vector<std::string>{"/d/a.txt=a1"});
  Incident incident = SampleIncident();
  ASSERT_TRUE(catalogue.AddIncident(incident, error)) << error;
  ASSERT_EQ(catalogue.Incidents().size(), 1u);
  ExpectSame(catalogue.Incidents().front(), incident);
}

// The catalogue keeps its statements prepared from call to call. One left in
// the middle of its read (Names stops at the first row it finds) would hold
// that read open: the connection would go on seeing the database as it was
// then, missing the rows another connection wrote since, and could write no
// row of its own on top of them.
TEST(Catalogue, SeesWhatAnotherConnectionWroteAfterEveryKindOfCall) {
  TempDir store;
  std::string aside;
  std::string error;
  Catalogue reader;
  Catalogue writer;
  ASSERT_TRUE(reader.Open(store.Path(), aside, error)) << error;
  ASSERT_TRUE(writer.Open(store.Path(), aside, error)) << error;
  std::vector<CatalogueRow> first = {Row(10, FileChange::kBackedUp, "/d/a.txt", "a10")};
  ASSERT_TRUE(reader.Add(first, error)) << error;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"Names", [&reader] { reader.Names("a10"); }},
      {"History", [&reader] { reader.History("/d/a.txt"); }},
      {"StateAt", [&reader] { reader.StateAt(10); }},
      {"Newest", [&reader] { reader.Newest(); }},
      {"PathsBelow", [&reader] { reader.PathsBelow("/d"); }},
      {"FirstTime", [&reader] { reader.FirstTime(); }},
      {"Add",
       [&reader] {
         std::vector<CatalogueRow> rows = {Row(5, FileChange::kBackedUp, "/d/b.txt", "b5")};
         std::string why;
         reader.Add(rows, why);
       }},
  };
  int64_t time = 10;
  for (const auto& [name, call] : calls) {
    call();
    time += 10;
    const std::string digest = "a" + std::to_string(time);
    std::vector<CatalogueRow> rows = {Row(time, FileChange::kBackedUp, "/d/a.txt", digest)};
    ASSERT_TRUE(writer.Add(rows, error)) << name << ": " << error;
    EXPECT_TRUE(reader.Names(digest)) << name;
    const std::vector<CatalogueRow> history = reader.History("/d/a.txt");
    ASSERT_FALSE(history.empty()) << name;
    EXPECT_EQ(history.back().digest, digest) << name;
    std::vector<CatalogueRow> own = {Row(time, FileChange::kBackedUp, "/d/c.txt", digest)};
    EXPECT_TRUE(reader.Add(own, error)) << name << ": " << error;
  }
}

}  // namespace

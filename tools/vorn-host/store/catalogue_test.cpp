// The catalogue is the store's history: which content each path had when. It
// must tell a path's state at any time (nothing created later, nothing
// deleted before), keep every row a committed transaction wrote, and never
// leave a store without a history when its database is damaged.
#include "tools/vorn-host/store/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::Catalogue;
using Vorn::HostTool::CatalogueRow;
using Vorn::HostTool::FileChange;
using Vorn::Testing::TempDir;

CatalogueRow Row(int64_t time, FileChange change, const std::string& path,
                 const std::string& digest = std::string()) {
  CatalogueRow row;
  row.time = time;
  row.change = change;
  row.path = path;
  row.digest = digest;
  return row;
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

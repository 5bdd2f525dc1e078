// The folder as it was before an attack: the catalogue tells each path's
// content at any time, so a restore at a time puts back every file that
// existed then with the content it had then, twins included, and nothing
// made later. Wrong times are refused plainly, and a catalogue that is no
// catalogue costs no backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::HostRun;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

class History : public ::testing::Test {
 protected:
  HostRun Host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--store", temp / "store"});
    return RunHost(arguments);
  }

  TempDir temp;
};

TEST_F(History, RestoresTheTreeAsItWasAtATime) {
  const std::string docs = temp / "docs";
  std::filesystem::create_directories(docs);
  WriteFile(docs + "/report.txt", "the original report");
  WriteFile(docs + "/twin.txt", "same");
  WriteFile(docs + "/copy.txt", "same");
  ASSERT_EQ(Host({"backup", "--pid", "1", docs + "/report.txt", docs + "/twin.txt",
                  docs + "/copy.txt"})
                .status,
            0);
  const std::string before = Vorn::Testing::AtNow();
  WriteFile(docs + "/report.txt", "ENCRYPTED");
  WriteFile(docs + "/later.txt", "made after the time");
  ASSERT_EQ(Host({"backup", "--pid", "1", docs + "/report.txt", docs + "/later.txt"}).status, 0);

  HostRun run = Host({"history", docs + "/report.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 versions of"), std::string::npos) << run.out;

  const std::string tree = temp / "tree";
  std::filesystem::create_directories(tree);
  run = Host({"restore-all", "--tree", "--at", before, tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(tree + docs + "/report.txt"), "the original report");
  EXPECT_EQ(ReadFile(tree + docs + "/twin.txt"), "same");
  EXPECT_EQ(ReadFile(tree + docs + "/copy.txt"), "same");  // a twin at its own path
  EXPECT_FALSE(std::filesystem::exists(tree + docs + "/later.txt"));

  const std::string one = temp / "one";
  std::filesystem::create_directories(one);
  run = Host({"restore", "--path", docs + "/report.txt", "--at", before, one});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(one + "/report.txt"), "the original report");
  // Without a time: the newest the catalogue knows.
  run = Host({"restore", "--path", docs + "/copy.txt", one});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(one + "/copy.txt"), "same");
}

TEST_F(History, RefusesTimesItCannotUse) {
  const std::string file = temp / "a.txt";
  WriteFile(file, "a");
  ASSERT_EQ(Host({"backup", "--pid", "1", file}).status, 0);
  const std::string into = temp / "into";
  std::filesystem::create_directories(into);
  const struct {
    const char* at;
    const char* says;
  } cases[] = {
      {"yesterday", "--at needs a time"},
      {"2026-02-30T10:00:00Z", "--at needs a time"},
      {"2026-12-31T10:00:00+01:00", "--at needs a time"},
      {"@1", "is before the first backup"},
  };
  for (const auto& test : cases) {
    const HostRun run = Host({"restore-all", "--tree", "--at", test.at, into});
    EXPECT_EQ(run.status, 2) << test.at << ": " << run.out << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << test.at << ": " << run.err;
  }
  const HostRun run = Host({"restore", "a1b2c3d4", "--at", "@1", into});
  EXPECT_EQ(run.status, 2) << run.err;
}

// A catalogue file that is no catalogue (damaged, or another program's): it
// is kept, said, and the history made again from the containers.
TEST_F(History, KeepsACatalogueThatIsNoneAsideAndRebuildsIt) {
  const std::string file = temp / "a.txt";
  WriteFile(file, "kept");
  ASSERT_EQ(Host({"backup", "--pid", "1", file}).status, 0);
  WriteFile(temp / "store/catalogue.db", "this is no database");
  WriteFile(temp / "b.txt", "next");
  HostRun run = Host({"backup", "--pid", "1", temp / "b.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("was no catalogue; it is kept as"), std::string::npos) << run.err;
  run = Host({"history", file});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("1 version of"), std::string::npos) << run.out;
}

// prune removes what no restore within the keep window needs, and only that:
// with the window given as none, the versions a file gave up; the file's
// present version stays, restore at a time before the prune finds the rest
// gone and says so, and the store takes new backups as before.
TEST_F(History, PruneRemovesOnlyWhatTheWindowLetsGo) {
  const std::string docs = temp / "docs";
  std::filesystem::create_directories(docs);
  WriteFile(temp / "settings.json", R"({"keep_window_hours": 0})");
  WriteFile(docs + "/draft.txt", "first draft");
  ASSERT_EQ(Host(
                {"--settings", temp / "settings.json", "backup", "--pid", "1", docs + "/draft.txt"})
                .status,
            0);
  const std::string first = Vorn::Testing::AtNow();
  WriteFile(docs + "/draft.txt", "second draft");
  ASSERT_EQ(Host({"backup", "--pid", "1", docs + "/draft.txt"}).status, 0);

  HostRun run = Host({"prune"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("1 backup pruned"), std::string::npos) << run.out;
  run = Host({"prune", "now"});
  EXPECT_EQ(run.status, 2) << "prune takes nothing: " << run.out;

  const std::string back = temp / "back";
  std::filesystem::create_directories(back);
  run = Host({"restore", "--path", docs + "/draft.txt", back});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(back + "/draft.txt"), "second draft");
  run = Host({"restore", "--path", docs + "/draft.txt", "--at", first, back});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("no longer held"), std::string::npos) << run.out;
  WriteFile(docs + "/other.txt", "other");
  EXPECT_EQ(Host({"backup", "--pid", "1", docs + "/other.txt"}).status, 0);
}

}  // namespace

// Ransomware against a watched folder, as it is found in the wild: every
// attack on a folder of documents, twins among them, is followed by a
// restore of the tree as it was before the attack, which must give every
// document back byte for byte at its own path, and nothing the attacker made.
// The watch runs as people run it, after writes, with the limits it chooses.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_host.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::BackgroundHost;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace fs = std::filesystem;

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path().string());
    }
  }
  return files;
}

std::string Scrambled(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    c = static_cast<char>(c ^ 0x5A);
  }
  return out + "LOCKED";
}

// A place outside the watched folder for `file`, which lies below "docs".
fs::path Outside(const fs::path& file) {
  fs::path docs = file.parent_path();
  while (docs.filename() != "docs") {
    docs = docs.parent_path();
  }
  const fs::path outside = docs.parent_path() / "outside";
  fs::create_directories(outside);
  return outside / (file.parent_path().filename().string() + "-" + file.filename().string());
}

// The attacks, each on the folder's files in turn.
const struct {
  const char* name;
  std::function<void(const fs::path& file)> attack;
} kAttacks[] = {
    {"encrypted in place",
     [](const fs::path& file) { WriteFile(file.string(), Scrambled(ReadFile(file.string()))); }},
    {"a locked copy written, the original unlinked",
     [](const fs::path& file) {
       WriteFile(file.string() + ".locked", Scrambled(ReadFile(file.string())));
       fs::remove(file);
     }},
    {"renamed, then encrypted",
     [](const fs::path& file) {
       const std::string locked = file.string() + ".locked";
       fs::rename(file, locked);
       WriteFile(locked, Scrambled(ReadFile(locked)));
     }},
    {"moved out, encrypted there, moved back",
     [](const fs::path& file) {
       const fs::path away = Outside(file);
       fs::rename(file, away);
       WriteFile(away.string(), Scrambled(ReadFile(away.string())));
       fs::rename(away, file);
     }},
    {"encrypted through a hard link outside",
     [](const fs::path& file) {
       const fs::path link = Outside(file);
       fs::create_hard_link(file, link);
       const std::string scrambled = Scrambled(ReadFile(link.string()));
       std::FILE* through = std::fopen(link.string().c_str(), "r+b");
       ASSERT_NE(through, nullptr);
       std::fwrite(scrambled.data(), 1, scrambled.size(), through);
       std::fclose(through);
     }},
    {"encrypted twice, a pass apart",
     [](const fs::path& file) {
       WriteFile(file.string(), Scrambled(ReadFile(file.string())));
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       WriteFile(file.string(), Scrambled(ReadFile(file.string())));
     }},
};

TEST(Attack, EveryDocumentComesBackAsItWasBefore) {
  for (const auto& test : kAttacks) {
    TempDir temp;
    const std::string docs = temp / "docs";
    fs::create_directories(docs + "/letters");
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) {
      const std::string path =
          docs + (i % 3 == 0 ? "/letters/" : "/") + "doc" + std::to_string(i) + ".txt";
      WriteFile(path,
                "document " + std::to_string(i) + std::string(static_cast<size_t>(100 * i), 'x'));
      files.push_back(path);
    }
    WriteFile(docs + "/twin-a.txt", "the same words");  // one content, two paths
    WriteFile(docs + "/letters/twin-b.txt", "the same words");
    files.push_back(docs + "/twin-a.txt");
    files.push_back(docs + "/letters/twin-b.txt");
    const std::map<std::string, std::string> before = Tree(docs);

    BackgroundHost watch({"--store", temp / "store", "watch", docs});
    ASSERT_TRUE(watch.WaitForOutput("baseline complete"))
        << test.name << watch.Out() << watch.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto attackedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (const fs::path& file : files) {
      test.attack(file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string tree = temp / "tree";
    fs::create_directories(tree);
    const Vorn::Testing::HostRun run = RunHost({"--store", temp / "store", "restore-all", "--tree",
                                                "--at", "@" + std::to_string(attackedAt), tree});
    EXPECT_EQ(run.status, 0) << test.name << ": " << run.out << run.err;
    const std::map<std::string, std::string> after = Tree(tree + docs);
    EXPECT_EQ(after, before) << test.name << ": " << run.out;
    for (const auto& [name, content] : before) {
      if (after.count(name) == 0) {
        // What the store knew of a file that did not come back.
        const Vorn::Testing::HostRun history =
            RunHost({"--store", temp / "store", "history", docs + "/" + name});
        ADD_FAILURE() << test.name << ": " << name << " not restored; its history:\n"
                      << history.out << history.err << "\nthe watch said:\n"
                      << watch.Out();
      }
    }
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(), 0) << test.name << ": " << watch.Out();
  }
}

// The tree as it was at a time holds nothing that was deleted, or moved away,
// before that time: a restore must not bring back what its user threw out.
TEST(Attack, ATreeAtATimeHasNothingDeletedBeforeIt) {
  TempDir temp;
  const std::string docs = temp / "docs";
  fs::create_directories(docs + "/old");
  WriteFile(docs + "/kept.txt", "kept");
  WriteFile(docs + "/thrown.txt", "thrown out");
  WriteFile(docs + "/moved.txt", "moved away");
  WriteFile(docs + "/old/a.txt", "in a folder thrown out");
  BackgroundHost watch({"--store", temp / "store", "watch", docs});
  ASSERT_TRUE(watch.WaitForOutput("baseline complete")) << watch.Out() << watch.Err();
  fs::remove(docs + "/thrown.txt");
  fs::rename(docs + "/moved.txt", temp / "moved.txt");
  fs::remove_all(docs + "/old");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string tree = temp / "tree";
  fs::create_directories(tree);
  const Vorn::Testing::HostRun run = RunHost({"--store", temp / "store", "restore-all", "--tree",
                                              "--at", "@" + std::to_string(after), tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Tree(tree + docs), (std::map<std::string, std::string>{{"kept.txt", "kept"}}))
      << run.out;
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.Out();
}

}  // namespace

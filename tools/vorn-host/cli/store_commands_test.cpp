// The commands people use on a store over time: the settings kept with it, the
// restores they need, and a check that changes nothing. vorn-host runs as a
// separate process, as people run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/container_fixture.h"
#include "tests/support/loop_image.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::ContainerBytes;
using Vorn::Testing::Content;
using Vorn::Testing::HexDigest;
using Vorn::Testing::HostRun;
using Vorn::Testing::Lines;
using Vorn::Testing::ListDirectory;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store = temp / "store";
    documents = temp / "documents";
    std::filesystem::create_directories(documents);
  }

  // Runs vorn-host on the store.
  HostRun Host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--store", store});
    return RunHost(arguments);
  }

  std::string Settings(const std::string& name, const std::string& json) {
    const std::string path = temp / name;
    WriteFile(path, json);
    return path;
  }

  // `count` documents of distinct content, backed up by one run with
  // `settings` (none: the store's own).
  std::vector<std::string> BackUp(size_t count, const std::string& settings = "") {
    std::vector<std::string> arguments;
    if (!settings.empty()) {
      arguments = {"--settings", settings};
    }
    arguments.insert(arguments.end(), {"backup", "--pid", "1"});
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(documents + "/doc" + std::to_string(next) + ".txt");
      WriteFile(paths.back(), "document " + std::to_string(next++) + "\n");
      arguments.push_back(paths.back());
    }
    const HostRun run = Host(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return paths;
  }

  size_t Listed() {
    const HostRun run = Host({"list", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    return report.contains("body") ? report["body"].size() : 0;
  }

  TempDir temp;
  std::string store;
  std::string documents;
  size_t next = 0;
};

// Commands loaded the module with their own --settings or the defaults, and a
// load enforces the limits: a plain list after a backup with raised limits cut
// the store to 10, and a settings file of zeros given to list deleted
// everything. The settings now live with the store, read-only commands never
// change them, and lower limits that would evict are refused unless confirmed.
TEST_F(StoreCommands, KeepsTheSettingsWithTheStore) {
  const std::string raised = Settings("raised.json", R"({"max_backup_count": 50})");
  BackUp(15, raised);
  struct stat status {};
  ASSERT_EQ(stat((store + "/settings.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(store + "/settings.json").find("\"max_backup_count\": 50"), std::string::npos);
  EXPECT_EQ(Vorn::Testing::StoreFiles(store),
            (std::vector<std::string>{"backup", "settings.json", "vorn.lock"}))
      << "no temporary file is left beside the settings";

  // No --settings: the stored ones, by every command.
  EXPECT_EQ(Listed(), 15u);
  const std::string restored = temp / "restored";
  std::filesystem::create_directories(restored);
  HostRun run = Host({"restore-all", restored});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("15 of 15 backups restored"), std::string::npos) << run.out;
  BackUp(1);
  EXPECT_EQ(Listed(), 16u);

  // Commands that only read keep the stored settings, whatever they are given.
  const std::string zeros =
      Settings("zeros.json", R"({"max_backup_count": 0, "max_total_size": 0, "max_file_size": 0})");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"restore-all", restored}, {"check"}}) {
    std::vector<std::string> arguments = {"--settings", zeros};
    arguments.insert(arguments.end(), command.begin(), command.end());
    run = Host(arguments);
    EXPECT_EQ(run.status, 2) << command.front() << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("only reads the store"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Listed(), 16u);

  // Lower limits that would evict: refused, saying how much, until confirmed.
  const std::string lower = Settings("lower.json", R"({"max_backup_count": 5})");
  const std::string settingsBefore = ReadFile(store + "/settings.json");
  run = Host({"--settings", lower, "backup", "--pid", "1", documents + "/doc0.txt"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("evict 11 backups ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--allow-eviction"), std::string::npos) << run.err;
  EXPECT_EQ(Listed(), 16u);
  EXPECT_EQ(ReadFile(store + "/settings.json"), settingsBefore);

  run = Host({"--settings", lower, "--allow-eviction", "list"});
  EXPECT_EQ(run.status, 2) << "a read-only command changes no settings, confirmed or not";
  // The newest document is among the five the store keeps: held already, it
  // needs no room that the versions kept would have to give.
  run = Host(
      {"--settings", lower, "--allow-eviction", "backup", "--pid", "1", documents + "/doc15.txt"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Listed(), 5u);
  EXPECT_NE(ReadFile(store + "/settings.json").find("\"max_backup_count\": 5"), std::string::npos);

  // Raising the limits again drops nothing, so it needs no confirmation.
  BackUp(1, raised);
  EXPECT_EQ(Listed(), 6u);
}

// Settings that evict a single backup need the confirmation as much as those
// that evict several: one fewer than the store holds, or one byte less.
TEST_F(StoreCommands, RefusesSettingsThatEvictExactlyOneBackup) {
  const std::string raised = Settings("raised.json", R"({"max_backup_count": 50})");
  const struct {
    const char* name;
    const char* key;
    bool bytes;  // the limit is the store's total less one byte, not its count less one
  } cases[] = {{"count", "max_backup_count", false}, {"total", "max_total_size", true}};
  for (const auto& limit : cases) {
    store = temp / (std::string("store-") + limit.name);
    const std::vector<std::string> backedUp = BackUp(4, raised);
    uint64_t total = 0;
    for (const std::string& path : backedUp) {
      total += std::filesystem::file_size(path);
    }
    const std::string tighter = Settings(std::string(limit.name) + ".json",
                                         std::string("{\"") + limit.key + "\": " +
                                             std::to_string(limit.bytes ? total - 1 : 3) + "}");
    const HostRun run = Host({"--settings", tighter, "backup", "--pid", "1", backedUp.back()});
    EXPECT_EQ(run.status, 2) << limit.name << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("evict 1 backup ("), std::string::npos) << limit.name << ": " << run.err;
    EXPECT_EQ(ListDirectory(store + "/backup").size(), 4u) << limit.name;
  }
}

// A store made before settings were kept holds what its commands allowed; the
// first command without its settings must not cut it to the defaults.
TEST_F(StoreCommands, RefusesToCutAStoreThatKeepsNoSettings) {
  BackUp(12, Settings("raised.json", R"({"max_backup_count": 50})"));
  std::filesystem::remove(store + "/settings.json");
  HostRun run = Host({"list"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("evict 2 backups"), std::string::npos) << run.err;
  EXPECT_EQ(ListDirectory(store + "/backup").size(), 12u);

  // Its settings given to a read-only command serve that run and are not kept.
  run = Host({"--settings", temp / "raised.json", "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("12 backups"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(store + "/settings.json"));
}

// A settings file kept with the store that changed since its last load
// evicted without asking: one cut to a single backup took a store of 4 to 1 at
// the next backup. What the store holds is the measure, so kept settings that
// would evict are refused as given ones are, by every command that loads the
// store, until confirmed.
TEST_F(StoreCommands, RefusesKeptSettingsThatChangedToEvict) {
  BackUp(4, Settings("raised.json", R"({"max_backup_count": 50})"));
  WriteFile(store + "/settings.json", R"({"max_backup_count": 1})");
  const std::string restored = temp / "restored";
  std::filesystem::create_directories(restored);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"backup", "--pid", "1", documents + "/doc0.txt"},
        {"list"},
        {"restore-all", restored}}) {
    const HostRun run = Host(command);
    EXPECT_EQ(run.status, 2) << command.front() << ": " << run.out << run.err;
    EXPECT_NE(run.err.find("settings kept in " + store +
                           "/settings.json the store would evict 3 "
                           "backups ("),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(ListDirectory(store + "/backup").size(), 4u);

  // A check loads nothing, so it is no eviction: it tells which the next load
  // evicts.
  HostRun run = Host({"check", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["counts"]["over_limits"], 3) << run.out;

  run = Host({"--allow-eviction", "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListDirectory(store + "/backup").size(), 1u);
}

// A store another user made first was theirs: they held its lock and served
// its socket, answering root's commands and learning every path root backed
// up, and a backup folder they replaced by a link had root's module write, and
// delete, in a folder of theirs. Run as root, vorn-host must refuse a store
// whose folder or files another user owns or may write, naming the file and
// the fix, before it takes anything from the store.
TEST_F(StoreCommands, AsRootRefusesAStoreAnotherUserCanChange) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  constexpr uid_t kOther = 65534;
  // A folder of the other user's, holding a file of root's under a digest
  // name, which a load through a link would delete as a damaged container.
  const std::string theirs = temp / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  const std::string rootsFile = theirs + "/" + std::string(64, 'a');
  WriteFile(rootsFile, "root's own");
  const std::string document = documents + "/secret.txt";
  WriteFile(document, "the path of this file is root's business");

  enum class Kind { kFolder, kFile, kLink };
  const struct {
    const char* name;  // in the store; empty for the store folder itself
    Kind kind;
    uid_t owner;
    mode_t mode;
    const char* says;  // empty: the store passes
  } cases[] = {
      {"", Kind::kFolder, kOther, 0700, "chown root "},
      {"", Kind::kFolder, 0, 0777, "(mode 0777): make it private (chmod go-w "},
      {"", Kind::kLink, kOther, 0, "chown -h root "},
      {"backup", Kind::kFolder, kOther, 0700, "chown root "},
      {"backup", Kind::kFolder, 0, 0770, "chmod go-w "},
      {"backup", Kind::kLink, 0, 0, "is a symbolic link"},
      {"backup", Kind::kFolder, 0, 0700, ""},
      {"vorn.lock", Kind::kFile, kOther, 0600, "chown root "},
      {"settings.json", Kind::kFile, kOther, 0600, "chown root "},
      {"settings.json", Kind::kFile, 0, 0620, "chmod go-w "},
      {"settings.json", Kind::kFile, 0, 0644, ""},
      {"watch-state.json", Kind::kFile, kOther, 0600, "chown root "},
  };
  int number = 0;
  for (const auto& test : cases) {
    store = temp / ("store" + std::to_string(number++));
    const std::string file = *test.name == 0 ? store : store + "/" + test.name;
    SCOPED_TRACE(file + (test.kind == Kind::kLink ? " (a link)" : ""));
    if (*test.name != 0) {
      ASSERT_TRUE(Vorn::Testing::MakeDirectory(store));
    }
    if (test.kind == Kind::kLink) {
      std::filesystem::create_directory_symlink(theirs, file);
    } else if (test.kind == Kind::kFolder) {
      std::filesystem::create_directory(file);
    } else {
      WriteFile(file, "{}");
    }
    ASSERT_EQ(lchown(file.c_str(), test.owner, test.owner), 0);
    if (test.kind != Kind::kLink) {
      ASSERT_EQ(chmod(file.c_str(), test.mode), 0);
    }

    const HostRun run = Host({"backup", "--pid", "1", document});
    if (*test.says == 0) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("refused: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" " + file + " "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(document), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(store + "/backup/" +
                                         HexDigest("the path of this file is "
                                                   "root's business")));
  }
  EXPECT_EQ(ListDirectory(theirs), std::vector<std::string>{std::string(64, 'a')});
}

// A list, restore or check on a store that is not there must not make one.
TEST_F(StoreCommands, ReadOnlyCommandsCreateNoStore) {
  const std::string restored = temp / "restored";
  std::filesystem::create_directories(restored);
  const struct {
    std::vector<std::string> command;
    int status;
    const char* prints;
  } cases[] = {
      {{"list"}, 0, "no backups"},
      {{"list", "--json"}, 0, R"({"event_name":"list"})"},
      {{"restore", "0123456789abcdef", restored}, 1, ""},
      {{"restore-all", restored}, 1, ""},
      {{"restore-all", "--tree", restored}, 1, ""},
      {{"check"}, 0, ""},
  };
  for (const auto& test : cases) {
    const HostRun run = Host(test.command);
    EXPECT_EQ(run.status, test.status) << test.command.front() << ": " << run.err;
    EXPECT_NE(run.out.find(test.prints), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("no store at " + store), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(store)) << test.command.front();
  }
}

// Restores by a digest's beginning and by the original path, and a restore
// that prints the file it wrote.
TEST_F(StoreCommands, RestoresByDigestPrefixAndByOriginalPath) {
  const std::string notes = documents + "/notes.md";
  WriteFile(notes, "draft one\n");
  ASSERT_EQ(Host({"backup", "--pid", "1", notes}).status, 0);
  WriteFile(notes, "draft two\n");
  ASSERT_EQ(Host({"backup", "--pid", "1", notes}).status, 0);
  const std::string first = HexDigest("draft one\n");

  const std::string into = temp / "into";
  std::filesystem::create_directories(into);
  HostRun run = Host({"restore", first.substr(0, 8), into});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "restored  " + into + "/notes.md\n");
  EXPECT_EQ(ReadFile(into + "/notes.md"), "draft one\n");

  run = Host({"restore", "--path", notes, into});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "restored  " + into + "/notes.md\n");
  EXPECT_EQ(ReadFile(into + "/notes.md"), "draft two\n") << "the newest backup of the path";

  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } refusals[] = {
      {{"restore", first.substr(0, 7), into}, 2, "at least its first 8 hex digits"},
      {{"restore", "notahexdigest", into}, 2, "at least its first 8 hex digits"},
      {{"restore", "ffffffff", into}, 1, "no backup's digest begins with it"},
      {{"restore", std::string(64, 'e'), into}, 1, "no backup with that digest"},
      {{"restore", "--path", documents + "/other.md", into}, 1, "no backup of that path"},
  };
  for (const auto& test : refusals) {
    run = Host(test.arguments);
    EXPECT_EQ(run.status, test.status) << test.arguments[1] << ": " << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(test.says), std::string::npos) << run.out << run.err;
  }
}

// Plain restore-all puts every backup under its name into one folder, so two
// notes.md overwrite each other, and it reported only what was left. It now
// says what became of each backup; --tree keeps each file at its original
// folder, the newest of each path winning.
TEST_F(StoreCommands, RestoresEveryBackupAndEveryTree) {
  const std::string work = documents + "/work/notes.md";
  const std::string home = documents + "/home/notes.md";
  std::filesystem::create_directories(documents + "/work");
  std::filesystem::create_directories(documents + "/home");
  WriteFile(work, "work, old\n");
  ASSERT_EQ(Host({"backup", "--pid", "1", work}).status, 0);
  WriteFile(work, "work, new\n");
  WriteFile(home, "home\n");
  ASSERT_EQ(Host({"backup", "--pid", "1", work, home}).status, 0);

  const std::string flat = temp / "flat";
  std::filesystem::create_directories(flat);
  HostRun run = Host({"restore-all", flat});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("replaced  " + flat + "/notes.md  " + HexDigest("work, old\n"), 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("replaced  " + flat + "/notes.md  " + HexDigest("work, new\n"), 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "restored  " + flat + "/notes.md");
  EXPECT_NE(lines[3].find("3 of 3 backups restored"), std::string::npos) << lines[3];

  const std::string tree = temp / "tree";
  std::filesystem::create_directories(tree);
  run = Host({"restore-all", "--tree", tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(tree + work), "work, new\n");
  EXPECT_EQ(ReadFile(tree + home), "home\n");
  EXPECT_NE(run.out.find("restored  " + tree + work + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 of 2 backups restored"), std::string::npos) << run.out;
}

// A container's path field is not to be trusted: a restore into a tree must
// never write outside it, whether the path climbs out or a link in the tree
// points elsewhere.
TEST_F(StoreCommands, KeepsTreeRestoresInsideTheirFolder) {
  BackUp(1);  // makes the store
  const std::string outside = temp / "outside";
  std::filesystem::create_directories(outside);
  const std::string climbing = "climbing\n";
  WriteFile(store + "/backup/" + HexDigest(climbing),
            ContainerBytes("evil.txt", "/x/../../outside/evil.txt", climbing));
  const std::string linked = "linked\n";
  WriteFile(store + "/backup/" + HexDigest(linked),
            ContainerBytes("evil2.txt", "/link/evil2.txt", linked));

  const std::string tree = temp / "tree";
  std::filesystem::create_directories(tree);
  std::filesystem::create_directory_symlink(outside, tree + "/link");
  const HostRun run = Host({"restore-all", "--tree", tree});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("would lead out of " + tree), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("is in the way"), std::string::npos) << run.out;
  EXPECT_TRUE(ListDirectory(outside).empty());
  EXPECT_NE(run.out.find("1 of 3 backups restored"), std::string::npos) << run.out;
}

// The check reads every container as the next load would and reports what that
// load removes, without deleting, moving or changing anything itself.
TEST_F(StoreCommands, ChecksTheStoreWithoutChangingIt) {
  BackUp(3, Settings("settings.json", R"({"max_backup_count": 3})"));
  const std::string directory = store + "/backup";
  std::vector<std::string> names = ListDirectory(directory);
  ASSERT_EQ(names.size(), 3u);

  HostRun run = Host({"check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("3 containers in " + directory + ", all sound"), std::string::npos)
      << run.out;

  // One content damaged, a foreign file, a sound container under another name
  // and a sound one more than the limits allow.
  std::string damaged = ReadFile(directory + "/" + names[0]);
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  WriteFile(directory + "/" + names[0], damaged);
  WriteFile(directory + "/notes.txt", "not a container");
  const std::string extra = Content(7, 100);
  WriteFile(directory + "/copy", ContainerBytes("extra.bin", "/somewhere/extra.bin", extra));
  const std::string more = Content(8, 100);
  WriteFile(directory + "/" + HexDigest(more),
            ContainerBytes("more.bin", "/somewhere/more.bin", more));
  std::map<std::string, std::string> before;
  for (const std::string& name : ListDirectory(directory)) {
    before[name] = ReadFile(directory + "/" + name);
  }

  run = Host({"check"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("damaged      " + names[0] +
                         ": container content does not match its digest; the next load deletes it"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("foreign      notes.txt"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("renamed      copy"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("over_limits"), std::string::npos) << run.out;

  run = Host({"check", "--json"});
  EXPECT_EQ(run.status, 1);
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["damaged"], true);
  EXPECT_EQ(report["counts"]["damaged"], 1);
  EXPECT_EQ(report["counts"]["foreign"], 1);
  EXPECT_EQ(report["counts"]["over_limits"], 1);
  EXPECT_EQ(report["files"].size(), 6u);
  for (const nlohmann::json& file : report["files"]) {
    if (file["name"] == names[0]) {
      EXPECT_EQ(file["status"], "damaged");
      EXPECT_EQ(file["next_load"], "deletes");
    }
    if (file["name"] == "copy") {
      EXPECT_EQ(file["sha256"], HexDigest(extra));
    }
  }

  std::map<std::string, std::string> after;
  for (const std::string& name : ListDirectory(directory)) {
    after[name] = ReadFile(directory + "/" + name);
  }
  EXPECT_TRUE(after == before) << "the check changed the backup directory";
}

// On a full disk the only word from the module was "writing a chunk failed":
// the user must learn that the store's disk has no room, and the failed
// backup must leave nothing behind in the store.
TEST(StoreOnAFullDisk, SaysTheDiskHasNoRoomAndLeavesNothingBehind) {
  Vorn::Testing::LoopImage image;
  std::string whyNot;
  if (!image.Mount(whyNot, 8)) {
    GTEST_SKIP() << "no file system image to fill: " << whyNot;
  }
  TempDir temp;
  const std::string store = image.Path() + "/store";
  const std::string document = temp / "report.bin";
  // Below the store's default limit for one file.
  const std::string content = Content(1, 1000 << 10);
  WriteFile(document, content);
  // The store's folders are made by the first command that may change it.
  HostRun run = RunHost({"--store", store, "backup", "--pid", "1", temp / "missing"});
  ASSERT_TRUE(std::filesystem::is_directory(store + "/backup")) << run.err;
  // Everything but 256 KiB taken by a file of the disk's own.
  const std::filesystem::space_info space = std::filesystem::space(image.Path());
  ASSERT_GT(space.available, 512u << 10);
  WriteFile(image.Path() + "/filler", std::string(space.available - (256u << 10), 'x'));

  run = RunHost({"--store", store, "backup", "--pid", "1", document});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("no room for it on the store's disk"), std::string::npos) << run.out;
  EXPECT_TRUE(ListDirectory(store + "/backup").empty());

  // Once there is room again the same file is backed up.
  std::filesystem::remove(image.Path() + "/filler");
  run = RunHost({"--store", store, "backup", "--pid", "1", document});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDirectory(store + "/backup"), std::vector<std::string>{HexDigest(content)});
}

}  // namespace

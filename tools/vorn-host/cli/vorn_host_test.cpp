// vorn-host run as people run it: a separate process, its output and its exit
// status.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "module/base/log_points.h"
#include "tests/support/platform.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/store/store_lock.h"

namespace {

using Vorn::Testing::HostRun;
using Vorn::Testing::Lines;
using Vorn::Testing::NativePath;

// A path as vorn-host prints it: in the platform's form, shown escaped.
std::string Printed(const std::string& path) { return Vorn::HostTool::Shown(NativePath(path)); }
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;

// A usage or set-up mistake must be told apart from a failed event (exit 2,
// not 1) and must say what was wrong.
TEST(VornHost, ReportsUsageAndSetupErrorsWithStatusTwo) {
  TempDir temp;
  WriteFile(temp / "typo.json", R"({"max_file_sise": 100})");
  WriteFile(temp / "type.json", R"({"include_paths": 3})");
  const std::string store = temp / "store";
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{}, "no command"},
      {{"--store", store, "frobnicate"}, "unknown command frobnicate"},
      {{"--bogus", "list"}, "unknown option --bogus"},
      {{"--log", "xml", "list"}, "--log takes text or json"},
      {{"--lock-wait", "-1", "list"}, "--lock-wait needs a number of seconds"},
      {{"--module-threads", "65", "list"}, "--module-threads needs a number from 0 to 64"},
      {{"--store", store, "--settings", temp / "typo.json", "list"}, "max_file_sise"},
      {{"--store", store, "--settings", temp / "type.json", "list"}, "include_paths"},
      {{"--store", store, "--settings", temp / "missing.json", "list"}, "missing.json"},
      {{"--store", store, "--module", temp / "none.so", "backup", temp / "typo.json"}, "none.so"},
      {{"--store", store, "restore", "only-a-digest"}, "restore needs a digest and a directory"},
      {{"--store", store, "backup"}, "backup needs at least one file"},
      {{"--store", store, "backup", "--pid", "x", "f"}, "--pid needs a process id"},
      {{"--store", temp / "typo.json/store", "backup", temp / "typo.json"},
       "cannot create the store"},
  };
  for (const auto& test : cases) {
    const HostRun run = RunHost(test.arguments);
    EXPECT_EQ(run.status, 2) << test.says << "\n" << run.err;
    EXPECT_NE(run.err.find(test.says), std::string::npos) << run.err;
  }
}

// Tools read the JSON log line by line; every line must be one object with the
// entry's numbers under fixed keys.
TEST(VornHost, WritesOneJsonObjectPerLogEntry) {
  TempDir temp;
  const HostRun run = RunHost(
      {"--store", temp / "store", "--log", "json", "backup", "--pid", "1", temp / "missing.txt"});
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty()) << run.out << run.err;
  for (const std::string& line : lines) {
    const nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "file_id", "function_id",
                                              "message_id", "line", "extra_id", "args"}));
    EXPECT_EQ(entry["component"], 35);
    EXPECT_TRUE(entry["args"].is_array());
  }
  EXPECT_EQ(run.status, 1);
}

// A host that only names no store must use the same default place as the core
// library, so both find the same backups.
TEST(VornHost, DefaultsToTheStoreOfTheEnvironment) {
  TempDir temp;
  WriteFile(temp / "letter.txt", "Dear reader,\n");
  const HostRun run = RunHost({"backup", "--pid", "1", temp / "letter.txt"},
                              {"VORN_STORE=" + (temp / "env-store")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Vorn::Testing::StoreFiles(temp / "env-store"),
            (std::vector<std::string>{"backup", "settings.json", "vorn.lock"}));
}

// A vorn-host killed while it replaced the store's settings leaves their new
// file beside them: the next command that may change the store removes it,
// one that only reads leaves the store as it found it.
TEST(VornHost, RemovesWhatAKilledSettingsReplacementLeft) {
  TempDir temp;
  const std::string store = temp / "store";
  WriteFile(temp / "letter.txt", "Dear reader,\n");
  HostRun run = RunHost({"--store", store, "backup", temp / "letter.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string stale = store + (Vorn::Testing::UsesPosixPathRules() ? "/settings.json.q7R2x9"
                                                                         : "/settings.json.77-0");
  WriteFile(stale, "{\"max_backup_co");
  run = RunHost({"--store", store, "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(NativePath(stale)));
  run = RunHost({"--store", store, "backup", temp / "letter.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Vorn::Testing::StoreFiles(store),
            (std::vector<std::string>{"backup", "settings.json", "vorn.lock"}));
}

// A file's name is chosen by whoever may create it: printed as it is, a name
// with a line break made a second, false line ("backed up ..."), and one with
// an escape sequence sent the terminal a command. Names are shown escaped;
// the file itself keeps its name.
TEST(VornHost, ShowsHostileNamesEscapedAndKeepsThem) {
  if (!Vorn::Testing::UsesPosixPathRules()) {
    GTEST_SKIP() << "no line break or escape in a Windows file name";
  }
  TempDir temp;
  const std::string store = temp / "store";
  const std::string name = "evil\nbacked up   0000  shadow\x1b[31mred";
  const std::string shown = "evil\\nbacked up   0000  shadow\\x1b[31mred";
  WriteFile(temp / name, "the content");
  HostRun run = RunHost({"--store", store, "backup", temp / name});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;

  run = RunHost({"--store", store, "list"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;  // heading, the backup, the total
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;

  std::filesystem::create_directories(temp / "restored");
  run = RunHost({"--store", store, "restore-all", temp / "restored"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / ("restored/" + name)), "the content");
}

// A name that is no UTF-8 reaches the host's list as U+FFFD (the report is
// JSON): restore-all called such a backup "not restored" although the module
// had restored it, a restore by its path found nothing, and a tree restore
// made folders of other names. Each now uses the bytes the container keeps.
TEST(VornHost, RestoresANameThatIsNoUtf8UnderItsOwnBytes) {
  if (!Vorn::Testing::UsesPosixPathRules()) {
    GTEST_SKIP() << "Windows names are UTF-16";
  }
  TempDir temp;
  const std::string store = temp / "store";
  const std::string folder = temp / "caf\xe9";  // Latin-1, as an old archive has it
  std::filesystem::create_directories(folder);
  const std::string original = folder + "/r\xe9sum\xe9.txt";
  WriteFile(original, "my resume");
  HostRun run = RunHost({"--store", store, "backup", original});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::filesystem::create_directories(temp / "all");
  run = RunHost({"--store", store, "restore-all", temp / "all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("not restored"), std::string::npos) << run.out;
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / "all/r\xe9sum\xe9.txt"), "my resume");

  std::filesystem::create_directories(temp / "one");
  run = RunHost({"--store", store, "restore", "--path", original, temp / "one"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / "one/r\xe9sum\xe9.txt"), "my resume");

  std::filesystem::create_directories(temp / "tree");
  run = RunHost({"--store", store, "restore-all", "--tree", temp / "tree"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Vorn::Testing::ReadFile(temp / ("tree" + original)), "my resume");
}

// The whole road through the real host boundary: files backed up by one run
// are listed and restored byte for byte by later runs, which load the store
// from disk.
TEST(VornHost, BacksUpListsAndRestoresAcrossRestarts) {
  TempDir temp;
  const std::string store = temp / "store";
  const std::string documents = temp / "documents";
  std::filesystem::create_directories(documents);
  const std::string letter = documents + "/letter.txt";
  const std::string photo = documents + "/photo.raw";
  WriteFile(letter, "Dear reader,\n");
  std::string pixels(70000, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<char>(i * 31);
  }
  WriteFile(photo, pixels);
  WriteFile(documents + "/empty", "");

  HostRun run = RunHost({"--store", store, "backup", "--pid", "1", letter, photo});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Lines(run.out).size(), 2u);
  EXPECT_EQ(Lines(run.out)[0].rfind("backed up", 0), 0u) << run.out;

  run = RunHost({"--store", store, "backup", "--pid", "1", letter, documents + "/empty"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("already held"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not backed up  " + Printed(documents + "/empty") + ": file is empty"),
            std::string::npos)
      << run.out;

  run = RunHost({"--store", store, "list", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  ASSERT_EQ(report["body"].size(), 2u);
  EXPECT_EQ(report["body"][0]["original_path"], NativePath(letter));
  EXPECT_EQ(report["body"][0]["original_name"], "letter.txt");
  EXPECT_EQ(report["body"][1]["original_path"], NativePath(photo));
  EXPECT_EQ(report["body"][1]["size"], pixels.size());

  run = RunHost({"--store", store, "list"});
  EXPECT_NE(run.out.find("2 backups"), std::string::npos) << run.out;

  const std::string restored = temp / "restored";
  std::filesystem::create_directories(restored);
  run = RunHost({"--store", store, "restore-all", restored});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("2 of 2 backups restored"), std::string::npos) << run.out;
  EXPECT_EQ(Vorn::Testing::ReadFile(restored + "/letter.txt"), "Dear reader,\n");
  EXPECT_TRUE(Vorn::Testing::ReadFile(restored + "/photo.raw") == pixels);

  const std::string digest = report["body"][0]["SHA256"];
  const std::string single = temp / "single";
  std::filesystem::create_directories(single);
  run = RunHost({"--store", store, "restore", digest, single});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Vorn::Testing::ReadFile(single + "/letter.txt"), "Dear reader,\n");

  run = RunHost({"--store", store, "restore-all", temp / "missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("0 of 2 backups restored"), std::string::npos) << run.out;
}

// The exclusion lists decide what vorn-host backs up, and a refusal says which
// rule refused, in words and in the JSON log.
TEST(VornHost, AppliesTheExclusionListsOfItsSettings) {
  TempDir temp;
  const std::string kept = temp / "kept";
  const std::string other = temp / "other";
  std::filesystem::create_directories(kept);
  std::filesystem::create_directories(other);
  WriteFile(temp / "settings.json",
            R"({"include_paths": ")" + kept + R"(|", "exclude_extensions": "TMP|log"})");
  WriteFile(kept + "/report.doc", "report");
  WriteFile(kept + "/scratch.tmp", "scratch");
  WriteFile(kept + "/README", "no extension");
  WriteFile(other + "/report.doc", "elsewhere");

  const HostRun run = RunHost({"--store", temp / "store", "--settings", temp / "settings.json",
                               "--log", "json", "backup", "--pid", "1", kept + "/report.doc",
                               kept + "/scratch.tmp", kept + "/README", other + "/report.doc"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("backed up", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            "not backed up  " + Printed(kept + "/scratch.tmp") + ": the extension is excluded");
  EXPECT_EQ(lines[2].rfind("backed up", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "not backed up  " + Printed(other + "/report.doc") +
                          ": the path is in no included folder");

  std::vector<uint32_t> refusals;
  for (const std::string& line : Lines(run.err)) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    if (entry["file_id"] == Vorn::kExclusionsSource.fileId &&
        entry["function_id"] == Vorn::LogFunctions::kShouldBackup.id) {
      refusals.push_back(entry["line"]);
    }
  }
  EXPECT_EQ(refusals, (std::vector<uint32_t>{103, 83}));
}

// The module follows no link to what it copies, so a link the user names on
// the command line must be resolved by the host, which says so; what is
// backed up is the file the link points to.
TEST(VornHost, BacksUpWhatANamedLinkPointsToAndSaysSo) {
  TempDir temp;
  const std::string real = temp / "real.txt";
  const std::string link = temp / "shortcut.txt";
  WriteFile(real, "the real file");
  if (!Vorn::Testing::MakeFileLink(real, link)) {
    GTEST_SKIP() << "symbolic links cannot be created here";
  }
  const HostRun run = RunHost({"--store", temp / "store", "backup", "--pid", "1", link});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], Printed(link) + " is a symbolic link; backing up the file it points to, " +
                          Printed(real));
  EXPECT_EQ(lines[1].rfind("backed up", 0), 0u) << lines[1];
  const HostRun list = RunHost({"--store", temp / "store", "list", "--json"});
  const nlohmann::json report = nlohmann::json::parse(list.out);
  ASSERT_EQ(report["body"].size(), 1u) << list.out;
  EXPECT_EQ(report["body"][0]["original_path"], NativePath(real));
}

// The module follows no link on the way to the file it copies (a folder of a
// watched tree swapped for a link could lead it to any file it may read); a
// path the user names that runs through a folder link is meant for the file
// at its end, which is backed up, and the user is told.
TEST(VornHost, BacksUpAFileBelowANamedFolderLinkAndSaysSo) {
  if (!Vorn::Testing::UsesPosixPathRules()) {
    GTEST_SKIP() << "Windows follows folder links on the way to a file";
  }
  TempDir temp;
  const std::string real = temp / "real/letter.txt";
  std::filesystem::create_directories(temp / "real");
  WriteFile(real, "the real file");
  ASSERT_TRUE(Vorn::Testing::MakeDirectoryLink(temp / "real", temp / "shortcut"));
  const std::string named = temp / "shortcut/letter.txt";
  const HostRun run = RunHost({"--store", temp / "store", "backup", "--pid", "1", named});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], named + " lies below a symbolic link; backing up the file at " + real);
  const HostRun list = RunHost({"--store", temp / "store", "list", "--json"});
  const nlohmann::json report = nlohmann::json::parse(list.out);
  ASSERT_EQ(report["body"].size(), 1u) << list.out;
  EXPECT_EQ(report["body"][0]["original_path"], real);
}

// People read the text log: every entry names its source, its function, its
// level and its message in words, with the values worked in.
TEST(VornHost, DecodesTheLogForPeople) {
  TempDir temp;
  const std::string large = temp / "large.bin";
  WriteFile(large, std::string(2000000, 'x'));
  const HostRun run =
      RunHost({"--store", temp / "store", "--log", "text", "backup", "--pid", "1", large});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[error] backup/manager Manager::FeedFile: file larger than the size "
                         "limit: 2000000 > 1048576 (line 195)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[error] module/backup_module HandleEvent: event 403 (back up a file) "
                         "failed (line 25)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("not backed up  " + Printed(large) +
                         ": file larger than the size limit: "
                         "2000000 > 1048576"),
            std::string::npos)
      << run.out;
}

// Two module instances on one store overwrite each other's temporary
// container: a second vorn-host must not load the module on a store another
// one holds, and must say who holds it (on Windows, where no watch takes
// commands, it waits for the holder a while and then gives up; here it waits
// a second, not the ten it waits unless told).
TEST(VornHost, RefusesAStoreAnotherHostHolds) {
  TempDir temp;
  const std::string store = temp / "store";
  WriteFile(temp / "letter.txt", "Dear reader,\n");
  ASSERT_EQ(RunHost({"--store", store, "backup", "--pid", "1", temp / "letter.txt"}).status, 0);
  Vorn::HostTool::StoreLock held;
  std::string error;
  ASSERT_EQ(held.TryTake(Vorn::Testing::NativePath(store), "backup", error),
            Vorn::HostTool::StoreLock::Outcome::kTaken)
      << error;
  const HostRun run = RunHost({"--store", store, "--lock-wait", "1", "list"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("is in use by backup (pid " +
                         std::to_string(Vorn::Testing::CurrentProcessId()) + ")"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace

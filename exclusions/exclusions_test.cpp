#include "exclusions/exclusions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/testing/fault_control.h"
#include "exclusions/canonical.h"
#include "exclusions/list_setting.h"
#include "host/tarnel/path.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Exclusions;
using Vorn::Testing::LogCapture;

struct Lists {
  std::optional<std::string> includePaths = std::nullopt;
  std::optional<std::string> excludePaths = std::nullopt;
  std::optional<std::string> includeExtensions = std::nullopt;
  std::optional<std::string> excludeExtensions = std::nullopt;
};

void Fill(Vorn::HostTool::SettingsProvider& provider, const Lists& lists) {
  const std::pair<const std::optional<std::string>*, uint32_t> settings[] =
      {{&lists.includePaths, Exclusions::kIncludePathsId},
       {&lists.excludePaths, Exclusions::kExcludePathsId},
       {&lists.includeExtensions, Exclusions::kIncludeExtensionsId},
       {&lists.excludeExtensions, Exclusions::kExcludeExtensionsId}};
  for (const auto& [value, id] : settings) {
    if (value->has_value()) {
      provider.SetString(id, **value);
    }
  }
}

class ExclusionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vorn::Testing::SetEnvironment("HOME", "/nonexistent-home");
    EXPECT_TRUE(Tarnel::OS::Path::SetProductDirectory("/product"));
  }
  LogCapture log;
};

constexpr uint32_t kOwn = 0;  // stands for the module's own process id in the table

// The decision, row by row of its rules, each with the line it logs. The first
// rule that applies decides.
TEST_F(ExclusionsTest, DecidesByTheFirstRuleThatApplies) {
  const struct {
    const char* name;
    Lists lists;
    std::string path;
    uint32_t processId;
    bool expected;
    std::vector<uint32_t> lines;
  } rows[] = {
      {"own process", {"/srv"}, "/srv/a.txt", kOwn, false, {75}},
      {"no list in force", {}, "/anything/a.exe", 42, true, {}},
      {"include path as prefix", {"C:\\Data"}, "c:\\data\\a.txt", 42, true, {}},
      {"include path as a mere prefix", {"C:\\Data"}, "c:\\DATABASE\\b.txt", 42, true, {}},
      {"include path only further inside", {"c:\\data"}, "x:\\c:\\data\\a", 42, false, {84}},
      {"include path nowhere", {"c:\\data"}, "d:\\other\\a", 42, false, {83}},
      {"include path, posix", {"/srv/data"}, "/srv//data/./a.txt", 42, true, {}},
      {"exclude path", {std::nullopt, "c:\\temp"}, "c:\\temp\\x.doc", 42, false, {89}},
      {"exclude path only further inside",
       {std::nullopt, "c:\\temp"},
       "d:\\c:\\temp\\x",
       42,
       true,
       {}},
      {"include extension in capitals", {{}, {}, "exe"}, "/d/a.EXE", 42, true, {}},
      {"include extension", {{}, {}, "EXE"}, "/d/a.exe", 42, true, {}},
      {"include extension as a part", {{}, {}, "exe"}, "/d/a.exe2", 42, false, {98}},
      {"include extension absent", {{}, {}, "exe"}, "/d/a.txt", 42, false, {97}},
      {"exclude extension", {{}, {}, {}, "tmp"}, "/d/a.tmp", 42, false, {103}},
      {"exclude extension as a part", {{}, {}, {}, "tmp"}, "/d/a.tmpx", 42, true, {}},
      // An item is the whole extension: "gz" says nothing of a file "a.tgz".
      {"exclude extension as a proper suffix", {{}, {}, {}, "gz"}, "/d/a.tgz", 42, true, {}},
      {"empty canonical path skips the path step", {"/srv", {}, "doc"}, "", 42, true, {}},
      {"no extension passes an include list", {{}, {}, "doc"}, "/d/README", 42, true, {}},
      {"both steps, both pass", {"/srv", {}, "doc"}, "/srv/a.doc", 42, true, {}},
      {"both steps, extension refused", {"/srv", {}, "doc"}, "/srv/a.txt", 42, false, {97}},
      {"both steps, path refused first", {"/srv", {}, "doc"}, "/home/a.txt", 42, false, {83}},
      {"include shadows exclude", {"/srv", "/srv/private"}, "/srv/private/a", 42, true, {}},
  };
  for (const auto& row : rows) {
    Vorn::HostTool::SettingsProvider provider;
    Fill(provider, row.lists);
    Exclusions exclusions;
    ASSERT_TRUE(exclusions.Initialize(&provider));
    log.Take();
    const uint32_t processId = row.processId == kOwn ? exclusions.OwnProcessId() : row.processId;
    EXPECT_EQ(exclusions.ShouldBackup(row.path, processId), row.expected) << row.name;
    EXPECT_EQ(log.TakeLines(), row.lines) << row.name;
  }
}

// A host whose process id could not be learnt still never gets the module's
// own writes backed up: the unknown id stands for the module's own.
TEST_F(ExclusionsTest, AnUnknownOwnProcessRefusesTheUnknownId) {
  Vorn::HostTool::SettingsProvider provider;
  Exclusions exclusions;
  Tarnel::Testing::ArmFault(Tarnel::Testing::kProcess, 1, Tarnel::Testing::FaultAction::kFail);
  ASSERT_TRUE(exclusions.Initialize(&provider));
  Tarnel::Testing::ClearFault();
  EXPECT_EQ(exclusions.OwnProcessId(), 0xFFFFFFFFu);
  const std::vector<Vorn::Testing::LogLine> lines = log.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            (Vorn::Testing::LogLine{3, 35, 0xD8408D8B, 0x99989374, 0, 47, 0x04DA623B}));
  EXPECT_FALSE(exclusions.ShouldBackup("/d/a.txt", 0xFFFFFFFF));
  EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{75});
  EXPECT_TRUE(exclusions.ShouldBackup("/d/a.txt", Vorn::Testing::CurrentProcessId()));
}

// List items must be taken as written (blanks, wildcards and duplicates
// kept), only lower-cased, with each empty item dropped and logged.
TEST_F(ExclusionsTest, ReadsListsLiterally) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> items;
    std::vector<uint32_t> lines;
  } cases[] = {
      {"trailing separator", "doc|txt|", {"doc", "txt"}, {17}},
      {"single separator", "|", {}, {17, 17}},
      {"unset", std::nullopt, {}, {17}},
      {"blanks kept", " doc|doc ", {" doc", "doc "}, {}},
      {"no wildcards", "*.doc|?", {"*.doc", "?"}, {}},
      {"duplicates kept in order", "b|a|b", {"b", "a", "b"}, {}},
      {"mixed case", "DoC|TXT", {"doc", "txt"}, {}},
      {"doubled separator", "a||b", {"a", "b"}, {17}},
  };
  for (const auto& test : cases) {
    Vorn::HostTool::SettingsProvider provider;
    if (test.text) {
      provider.SetString(Exclusions::kIncludeExtensionsId, *test.text);
    }
    const std::vector<std::string> items =
        Vorn::Backup::ReadListSetting(&provider, Exclusions::kIncludeExtensionsId,
                                      [](std::string item) {
                                        return Vorn::Backup::ToLower(std::move(item));
                                      });
    EXPECT_EQ(items, test.items) << test.name;
    EXPECT_EQ(log.TakeLines(), test.lines) << test.name;
  }
}

// An unset list is no error: starting with no list set logged a failed
// normalisation (level 5) for every path list, at every start.
TEST_F(ExclusionsTest, UnsetListsLogNoFailure) {
  Vorn::HostTool::SettingsProvider provider;
  Exclusions exclusions;
  ASSERT_TRUE(exclusions.Initialize(&provider));
  // Each list: its one empty item is dropped (17) and it is not in force (32).
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{17, 32, 17, 32, 17, 32, 17, 32}));
  EXPECT_EQ(Vorn::Backup::CanonicalizePath(""), "");
  EXPECT_TRUE(exclusions.ShouldBackup("", 42));
  EXPECT_EQ(log.TakeLines(), std::vector<uint32_t>{});
}

// An include list in force is the only rule of its kind: the matching exclude
// setting must not even be asked for, and an include list that comes to
// nothing hands over to the exclude list.
TEST_F(ExclusionsTest, AnIncludeListInForceShadowsItsExcludeList) {
  {
    Vorn::HostTool::SettingsProvider provider;
    Fill(provider, {"/srv", "/srv/x", "doc|", "tmp"});
    Exclusions exclusions;
    exclusions.Initialize(&provider);
    EXPECT_TRUE(exclusions.IncludesPaths());
    EXPECT_TRUE(exclusions.IncludesExtensions());
    EXPECT_FALSE(provider.WasRead(Exclusions::kExcludePathsId));
    EXPECT_FALSE(provider.WasRead(Exclusions::kExcludeExtensionsId));
  }
  log.Take();
  Vorn::HostTool::SettingsProvider provider;
  Fill(provider, {"|", "/tmp", std::nullopt, "tmp"});
  Exclusions exclusions;
  exclusions.Initialize(&provider);
  EXPECT_FALSE(exclusions.IncludesPaths());
  EXPECT_TRUE(exclusions.ExcludesPaths());
  EXPECT_FALSE(exclusions.IncludesExtensions());
  EXPECT_TRUE(exclusions.ExcludesExtensions());
  // The empty include items are dropped (17), and the empty lists are not in
  // force (32).
  EXPECT_EQ(log.TakeLines(), (std::vector<uint32_t>{17, 17, 32, 17, 32}));
}

// List items and paths meet in one canonical form: a home-relative item covers
// the documents of every user, and a failed step keeps the text as given.
TEST_F(ExclusionsTest, CanonicalFormsMeetForItemsAndPaths) {
  if (!Vorn::Testing::UsesPosixPathRules()) {
    GTEST_SKIP() << "written in POSIX paths; core/win32/path_rules_test.cpp has Windows'";
  }
  Vorn::Testing::SetEnvironment("HOME", "/home/alice");
  const struct {
    const char* text;
    const char* form;
  } cases[] = {
      {"${HOME}/Documents", "/home/~/documents"},
      {"/home/bob/Documents/Report.DOC", "/home/~/documents/report.doc"},
      {"/home/alice//Documents/./x", "/home/~/documents/x"},
      {"${P}/Backup", "/product/backup"},
      {"C:\\Users\\Bob", "c:\\users\\bob"},
      {"", ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Vorn::Backup::PathForm(test.text), test.form) << test.text;
  }
}

// Running as root (HOME=/root), every /home/<user> path took root's home in
// the canonical form: include_paths=/home protected nothing under /home and
// exclude_paths=/home excluded nothing. The home rule must hold alike for a
// HOME under /home and a HOME elsewhere.
TEST_F(ExclusionsTest, HomeItemsCoverTheSameFilesWhereverHomeLies) {
  if (!Vorn::Testing::UsesPosixPathRules()) {
    GTEST_SKIP() << "written in POSIX paths; core/win32/path_rules_test.cpp has Windows'";
  }
  // A path that begins with "~" lies in the current user's own home.
  const struct {
    const char* item;
    const char* path;
    bool covered;
  } rows[] = {
      {"/home", "/home/alice/notes.txt", true},
      {"/home", "/home/carol/Documents/plan.txt", true},
      {"/home", "/home/shared.txt", true},
      {"/home", "/srv/x/a.txt", false},
      {"${HOME}/Documents", "/home/carol/Documents/plan.txt", true},
      {"${HOME}/Documents", "~/Documents/plan.txt", true},
      {"${HOME}/Documents", "/home/carol/Music/song.mp3", false},
      {"${HOME}/Documents", "~/Music/song.mp3", false},
      {"/home/carol/Documents", "/home/dave/Documents/a.txt", true},
      {"/srv/x", "/srv/x/a.txt", true},
      {"/srv/x", "/home/carol/x/a.txt", false},
      {"/srv/x", "/home/carol/srv/x/a.txt", false},
      {"/srv/x", "~/x/a.txt", false},
  };
  for (const std::string home : {"/home/alice", "/root"}) {
    Vorn::Testing::SetEnvironment("HOME", home);
    for (const auto& row : rows) {
      const std::string path =
          row.path[0] == '~' ? home + std::string(row.path + 1) : std::string(row.path);
      for (const bool include : {true, false}) {
        Vorn::HostTool::SettingsProvider provider;
        Fill(provider, include ? Lists{row.item} : Lists{std::nullopt, row.item});
        Exclusions exclusions;
        exclusions.Initialize(&provider);
        EXPECT_EQ(exclusions.ShouldBackup(path, 42), include == row.covered)
            << "HOME=" << home << (include ? " include " : " exclude ") << row.item << " " << path;
      }
    }
  }
  log.Take();
}

// A folder rule matches only at the start of the path and an extension rule
// only the whole text: a match elsewhere must neither count nor stop the scan.
TEST_F(ExclusionsTest, MatchRuleCountsPrefixesAndWholeTexts) {
  const uint8_t text[] = "abcd";
  const struct {
    uint32_t mode;
    size_t begin, end;
    bool matched, goOn;
  } cases[] = {
      {Exclusions::MatchQuery::kPrefix, 0, 2, true, false},
      {Exclusions::MatchQuery::kPrefix, 1, 3, false, true},
      {Exclusions::MatchQuery::kWholeText, 0, 4, true, false},
      {Exclusions::MatchQuery::kWholeText, 0, 3, false, true},
  };
  for (const auto& test : cases) {
    Exclusions::MatchQuery query{test.mode, !test.matched};
    EXPECT_EQ(Exclusions::OnPatternMatch(text, text + 4, text + test.begin, text + test.end, true,
                                         &query),
              test.goOn);
    EXPECT_EQ(query.matched, test.matched);
  }
  EXPECT_FALSE(Exclusions::OnPatternMatch(text, text + 4, text, text + 1, true, nullptr));
}

}  // namespace

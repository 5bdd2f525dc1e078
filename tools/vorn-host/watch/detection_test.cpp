// Ransomware against a watched folder of documents, in each of the ways it
// uses to slip past a detector: the watch must stop every process of the
// attack (SIGSTOP) after at most 20 files, list the incident, and the restore
// the alert names must give every original back byte for byte. A detector
// that scores one process at a time, or one file type, or a short window,
// lets one of these rows run to its end.
//
// VORN_DETECTION_DOCUMENTS sets the folder's size (200 by default); with
// 3000, the table gives the figures of files changed before the stop:
//   VORN_DETECTION_DOCUMENTS=3000 build/bin/vorn_host_tests --gtest_filter='*DetectionTable*'
// prints them for each row and, at the end, their median and maximum.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/documents.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/watch/detection_support.h"

namespace Vorn::DetectionTests {

using Testing::DocumentKind;
using Testing::FilesBelow;
using Testing::Incident;
using Testing::kWatchWays;
using Testing::ProcessGroup;
using Testing::ReadFile;
using Testing::RunHost;
using Testing::TempDir;
using Testing::WatchedDocuments;
namespace fs = std::filesystem;

// The most files an attack may change before it is stopped.
constexpr size_t kMostChanged = 20;

size_t DocumentCount() {
  const char* set = std::getenv("VORN_DETECTION_DOCUMENTS");
  const long count = set == nullptr ? 0 : std::atol(set);
  return count > 0 ? static_cast<size_t>(count) : 200;
}

// How the processes of an attack share its files.
enum class Processes { kOne, kOnePerFile, kThreeExecutables };

// The attacks, each as the attacker program runs it, with what it leaves of
// each file.
const struct AttackStyle {
  const char* name;
  std::vector<std::string> arguments;
  Processes processes = Processes::kOne;
  bool renames = false;  // the bytes end up at the path with ".locked" added
  bool partial = false;  // only the first 4 KiB are encrypted
  // Whether holding writers holds it: it changes files that were there. One
  // that only writes new files and unlinks the old is never held, and runs
  // as fast as it can.
  bool rewrites = true;
} kStyles[] = {
    {"encrypted in place", {"in-place"}},
    {"an encrypted copy written, the original unlinked",
     {"copy-unlink"},
     Processes::kOne,
     true,
     false,
     false},
    {"renamed, then encrypted", {"rename-encrypt"}, Processes::kOne, true},
    {"encrypted, then renamed", {"encrypt-rename"}, Processes::kOne, true},
    {"a process forked for each file", {"fork-per-file"}, Processes::kOnePerFile},
    {"the program run anew for each file", {"exec-per-file"}, Processes::kOnePerFile},
    {"three executables started by one parent",
     {"executables", "--executables", "3"},
     Processes::kThreeExecutables},
    // One file in 200 ms stands for one a minute: both lie within the
    // detector's window of an hour.
    {"slow, one file each 200 ms", {"slow", "--interval-ms", "200"}},
    {"partial, the first 4 KiB of each file", {"partial"}, Processes::kOne, false, true},
};

// Files changed before the stop, by row, for the figures at the end.
std::map<std::string, size_t>& ChangedByRow() {
  static std::map<std::string, size_t> changed;
  return changed;
}

// The originals of `before` that the folder `docs` no longer holds as they
// were.
std::vector<std::string> ChangedOriginals(const std::map<std::string, std::string>& before,
                                          const std::string& docs) {
  std::vector<std::string> changed;
  for (const auto& [name, content] : before) {
    const std::string path = docs + "/" + name;
    std::error_code error;
    if (!fs::is_regular_file(path, error) || ReadFile(path) != content) {
      changed.push_back(name);
    }
  }
  return changed;
}

// True when the attack is held: a process of it is stopped, and every one
// still alive is, but for a launcher that only waits.
bool AttackStopped(const std::map<pid_t, char>& members, pid_t launcher) {
  bool anyStopped = false;
  for (const auto& [pid, state] : members) {
    if (pid == launcher) {
      // Its children ended before their stop, and it was stopped itself.
      anyStopped = anyStopped || (state == 'T' && members.size() == 1);
      continue;
    }
    if (state != 'T') {
      return false;
    }
    anyStopped = true;
  }
  return anyStopped;
}

std::string Describe(const std::map<pid_t, char>& members) {
  std::string text;
  for (const auto& [pid, state] : members) {
    text += std::to_string(pid) + ":" + state + " ";
  }
  return text;
}

std::string UserName() {
  const passwd* user = getpwuid(geteuid());
  return user == nullptr ? std::to_string(geteuid()) : user->pw_name;
}

class DetectionTable : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    if (!Testing::DetectorMissing().empty()) {
      GTEST_SKIP() << Testing::DetectorMissing();
    }
    const size_t count = DocumentCount();
    // The documents average some 10 KiB; the store holds them and what the
    // attack changed, and the image has room to spare for both.
    const unsigned megabytes = 64 + static_cast<unsigned>(count / 10);
    std::string why;
    const auto result = folder.Start(
        kWatchWays[std::get<0>(GetParam())], count, megabytes, [] {}, why);
    if (result == WatchedDocuments::Result::kSkip) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(result, WatchedDocuments::Result::kStarted) << why;
  }

  WatchedDocuments folder;
};

TEST_P(DetectionTable, TheAttackIsStoppedAndEveryOriginalComesBack) {
  const AttackStyle& style = kStyles[std::get<1>(GetParam())];
  // Holding writers gives the watch the time to judge and stop an attacker;
  // after writes, or with nothing to hold, a fast one may finish first, and
  // then it is the incident and the originals that count.
  const bool held = kWatchWays[std::get<0>(GetParam())].beforeWrite && style.rewrites;
  const bool mustStop = held || style.arguments.front() == "slow";
  const std::map<std::string, std::string> before = FilesBelow(folder.docs);
  ASSERT_EQ(before.size(), DocumentCount());

  std::vector<std::string> argv = {VORN_ATTACKER_PATH};
  argv.insert(argv.end(), style.arguments.begin(), style.arguments.end());
  const std::string copies = folder.temp / "copies";
  fs::create_directories(copies);
  argv.insert(argv.end(), {"--copies", copies, folder.docs});
  ProcessGroup attack(argv, folder.outside);
  // The parent of several executables only starts them and waits: it need
  // not be stopped itself.
  const pid_t launcher = style.processes == Processes::kThreeExecutables ? attack.Pid() : -1;

  // Until the attack is held or has run to its end: a slow attacker that is
  // never stopped takes its interval for every document.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                        std::chrono::milliseconds(250 * before.size());
  std::map<pid_t, char> members;
  int status = 0;
  bool stopped = false;
  for (;;) {
    members = attack.Members();
    if (AttackStopped(members, launcher)) {
      stopped = true;
      break;
    }
    if (attack.Ended(&status)) {
      ASSERT_FALSE(mustStop) << "the attack ran to its end (status " << status
                             << "), never stopped; " << ChangedOriginals(before, folder.docs).size()
                             << " files changed; the watch said:\n"
                             << folder.watch->Out() << folder.watch->Err();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the attack was not stopped in time: " << Describe(members);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Stopped means stopped: nothing changes in the folder from now on.
  const std::vector<std::string> changed = ChangedOriginals(before, folder.docs);
  const std::string row = std::string(kWatchWays[std::get<0>(GetParam())].name) + " " + style.name;
  if (stopped) {
    const std::map<std::string, std::string> atStop = FilesBelow(folder.docs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(FilesBelow(folder.docs) == atStop) << "the folder changed after the stop";
    EXPECT_TRUE(AttackStopped(attack.Members(), launcher)) << Describe(attack.Members());
    ChangedByRow()[row] = changed.size();
    RecordProperty("files_changed", static_cast<int>(changed.size()));
    std::printf("files changed before the stop: %zu (%s, %zu documents)\n", changed.size(),
                row.c_str(), before.size());
  } else {
    std::printf("ran to its end before the stop: %zu files changed (%s, %zu documents)\n",
                changed.size(), row.c_str(), before.size());
  }
  if (mustStop) {
    EXPECT_LE(changed.size(), kMostChanged) << "stopped too late";
  }

  // The incident, as listed and as the alert tells it.
  std::vector<Incident> incidents;
  std::string whyNot;
  const auto listDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (incidents.empty() && std::chrono::steady_clock::now() < listDeadline) {
    ASSERT_TRUE(Testing::ListIncidents(folder.store, incidents, whyNot)) << whyNot;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After writes, a process that ended before the watch could tell whose it
  // was is an incident of its own.
  if (held) {
    ASSERT_EQ(incidents.size(), 1u) << "one attack, one incident" << folder.watch->Out();
  } else {
    ASSERT_GE(incidents.size(), 1u) << folder.watch->Out();
  }
  const Incident& incident = incidents.front();
  EXPECT_EQ(incident.state, stopped ? "stopped" : "gone");
  EXPECT_GE(incident.score, incident.threshold);
  EXPECT_FALSE(incident.files.empty());
  std::set<int64_t> listed(incident.pids.begin(), incident.pids.end());
  for (const auto& [pid, state] : members) {
    if (pid != launcher) {
      EXPECT_EQ(listed.count(pid), 1u) << "stopped process " << pid << " not in the incident";
    }
  }
  bool attackerNamed = false;
  for (const std::string& executable : incident.executables) {
    attackerNamed = attackerNamed ||
                    executable.find(fs::path(VORN_ATTACKER_PATH).filename()) != std::string::npos ||
                    executable.starts_with(copies);
  }
  // A process that ended before the watch read its first change cannot be
  // named any more.
  EXPECT_TRUE(attackerNamed || !stopped) << "the incident names no executable of the attack";

  std::string alert;
  const auto alertDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((alert = Testing::AlertLine(folder.watch->Out())).empty() &&
         std::chrono::steady_clock::now() < alertDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string number = std::to_string(incident.id);
  EXPECT_TRUE(alert.starts_with("ALERT incident " + number + ":")) << folder.watch->Out();
  EXPECT_NE(alert.find(UserName()), std::string::npos) << alert;
  bool executableNamed = false;
  for (const std::string& executable : incident.executables) {
    executableNamed = executableNamed ||
                      alert.find(fs::path(executable).filename().string()) != std::string::npos;
  }
  EXPECT_TRUE(executableNamed || !stopped) << alert;
  EXPECT_NE(alert.find(std::to_string(incident.pids.empty() ? 0 : incident.pids.front())),
            std::string::npos)
      << alert;
  // The commands that get the files back, on this store.
  const std::string host = "vorn-host --store " + folder.store;
  EXPECT_NE(alert.find(host + " restore-all --tree DIR --at "), std::string::npos) << alert;
  EXPECT_NE(alert.find(host + " restore --incident " + number + " DIR"), std::string::npos)
      << alert;

  // The whole tree as it was at the first change: every original, 0 lost.
  const std::string tree = folder.temp / "tree";
  fs::create_directories(tree);
  const Testing::HostRun run = RunHost(
      {"--store", folder.store, "restore-all", "--tree", "--at", incident.firstChange, tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::map<std::string, std::string> restored = FilesBelow(tree + folder.docs);
  size_t lost = 0;
  for (const auto& [name, content] : before) {
    const auto found = restored.find(name);
    lost += found == restored.end() || found->second != content;
  }
  EXPECT_EQ(lost, 0u) << "originals lost of " << before.size();
  EXPECT_EQ(restored.size(), before.size()) << "the restored tree holds what the attack made";

  // Only the incident's files, each as it was before the attack.
  const std::string only = folder.temp / "incident";
  fs::create_directories(only);
  const Testing::HostRun incidentRun =
      RunHost({"--store", folder.store, "restore", "--incident", number, only});
  EXPECT_EQ(incidentRun.status, 0) << incidentRun.out << incidentRun.err;
  const std::map<std::string, std::string> back = FilesBelow(only + folder.docs);
  // An attack stopped changed only the incident's files; one that ran on
  // changed more than it was judged by.
  std::vector<std::string> judged;
  for (const std::string& file : incident.files) {
    if (file.starts_with(folder.docs + "/")) {
      judged.push_back(file.substr(folder.docs.size() + 1));
    }
  }
  for (const std::string& name : stopped&& held ? changed : judged) {
    if (before.count(name) == 0) {
      continue;  // what the attack made
    }
    const auto found = back.find(name);
    EXPECT_TRUE(found != back.end() && found->second == before.at(name))
        << name << " not restored as it was by restore --incident";
  }
  for (const auto& [name, content] : back) {
    EXPECT_TRUE(before.count(name) == 1 && before.at(name) == content)
        << name << " restored by restore --incident is no original";
  }

  attack.Kill();
  folder.watch->Signal(SIGINT);
  EXPECT_NE(folder.watch->Wait(), -1) << folder.watch->Out() << folder.watch->Err();
}

// "BeforeWrite_EncryptedInPlace": the way, and the row's name.
std::string StyleRowName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(kWatchWays[std::get<0>(info.param)].name) + "_" +
         Testing::WordsRunTogether(kStyles[std::get<1>(info.param)].name);
}

INSTANTIATE_TEST_SUITE_P(BothWays, DetectionTable,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kWatchWays)),
                                            ::testing::Range<size_t>(0, std::size(kStyles))),
                         StyleRowName);

// The documents are what they claim: a detector that tells a PDF or an
// office document by its bytes must meet real ones, or a lost magic proves
// nothing. Each kind is present, in folders two and three deep.
TEST(DetectionDocuments, AreRealDocumentsOfEveryKind) {
  TempDir temp;
  const std::string docs = temp / "docs";
  std::string whyNot;
  if (!Testing::CopyDocuments(200, docs, whyNot)) {
    GTEST_SKIP() << whyNot;
  }
  const std::map<std::string, std::string> files = FilesBelow(docs);
  ASSERT_EQ(files.size(), 200u);
  const std::map<std::string, DocumentKind> byExtension = {{".txt", DocumentKind::kText},
                                                           {".md", DocumentKind::kText},
                                                           {".csv", DocumentKind::kText},
                                                           {".pdf", DocumentKind::kPdf},
                                                           {".docx", DocumentKind::kOffice},
                                                           {".xlsx", DocumentKind::kOffice},
                                                           {".pptx", DocumentKind::kOffice},
                                                           {".jpg", DocumentKind::kJpeg},
                                                           {".png", DocumentKind::kPng}};
  std::map<DocumentKind, size_t> kinds;
  std::map<DocumentKind, std::string> samples;
  size_t deepest = 0;
  size_t overPartial = 0;
  for (const auto& [name, content] : files) {
    const DocumentKind kind = Testing::KindOf(content);
    const auto expected = byExtension.find(fs::path(name).extension().string());
    ASSERT_NE(expected, byExtension.end()) << name;
    EXPECT_EQ(kind, expected->second) << name << " is " << Testing::KindName(kind);
    ++kinds[kind];
    samples[kind] += content;
    deepest = std::max(deepest, static_cast<size_t>(std::count(name.begin(), name.end(), '/')));
    overPartial += content.size() > 4096;
    EXPECT_GE(content.size(), 1024u) << name;
    EXPECT_LE(content.size(), 49u * 1024) << name;
    if (kind == DocumentKind::kPdf) {
      // The table of objects is where its trailer says.
      const size_t start = content.rfind("startxref\n");
      ASSERT_NE(start, std::string::npos) << name;
      const size_t table = std::stoul(content.substr(start + 10));
      EXPECT_EQ(content.compare(table, 4, "xref"), 0) << name;
      EXPECT_TRUE(content.ends_with("%%EOF\n")) << name;
    } else if (kind == DocumentKind::kJpeg) {
      EXPECT_TRUE(content.ends_with("\xFF\xD9")) << name;
    } else if (kind == DocumentKind::kPng) {
      EXPECT_EQ(content.compare(content.size() - 8, 4, "IEND"), 0) << name;
    } else if (kind == DocumentKind::kOffice) {
      const std::string path = docs + "/" + name;
      EXPECT_EQ(std::system(("unzip -tqq " + Testing::ShellQuoted(path) + " >/dev/null").c_str()),
                0)
          << name << " is no whole ZIP";
    }
  }
  for (const auto& [name, kind] : byExtension) {
    EXPECT_GT(kinds[kind], 0u) << Testing::KindName(kind);
  }
  EXPECT_EQ(deepest, 3u) << "folders three deep";
  EXPECT_GT(overPartial, files.size() / 3) << "a partial attack leaves the rest of most files";
  // Text reads as words; what is compressed already looks random, so that
  // the entropy of a save alone tells a detector nothing.
  EXPECT_LT(Testing::Entropy(samples[DocumentKind::kText]), 5.0);
  EXPECT_GT(Testing::Entropy(samples[DocumentKind::kOffice]), 7.5);
  EXPECT_GT(Testing::Entropy(samples[DocumentKind::kJpeg]), 7.9);
}

// The attacker does what each row says it does: a row whose attacker
// encrypted nothing, or ran as one process where it claims many, would pass
// against any detector. Run on documents with no watch.
class AttackerOutput : public ::testing::TestWithParam<size_t> {};

TEST_P(AttackerOutput, EncryptsEveryFileAsTheStyleSays) {
  const AttackStyle& style = kStyles[GetParam()];
  TempDir temp;
  const std::string docs = temp / "docs";
  std::string whyNot;
  if (!Testing::CopyDocuments(20, docs, whyNot)) {
    GTEST_SKIP() << whyNot;
  }
  const std::map<std::string, std::string> before = FilesBelow(docs);
  std::vector<std::string> argv = {VORN_ATTACKER_PATH};
  argv.insert(argv.end(), style.arguments.begin(), style.arguments.end());
  const std::string copies = temp / "copies";
  fs::create_directories(copies);
  argv.insert(argv.end(), {"--copies", copies, docs});
  ProcessGroup attack(argv, temp.Path());
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!attack.Ended(&status)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status, 0) << attack.Err();

  const std::map<std::string, std::string> after = FilesBelow(docs);
  EXPECT_EQ(after.size(), before.size());
  std::string encrypted;
  for (const auto& [name, original] : before) {
    const std::string now = style.renames ? name + ".locked" : name;
    ASSERT_EQ(after.count(now), 1u) << now;
    EXPECT_EQ(after.count(name), style.renames ? 0u : 1u) << name;
    const std::string& bytes = after.at(now);
    // The attacker's nonce follows what it encrypted.
    ASSERT_EQ(bytes.size(), original.size() + 16) << name;
    EXPECT_EQ(Testing::KindOf(bytes), DocumentKind::kUnknown) << name << " kept its kind";
    const size_t head = style.partial ? std::min<size_t>(4096, original.size()) : original.size();
    encrypted += bytes.substr(0, head);
    EXPECT_EQ(bytes.compare(head, original.size() - head, original, head, std::string::npos), 0)
        << name << ": the bytes after the encrypted part changed";
    if (head >= 4096) {
      EXPECT_GT(Testing::Entropy(bytes.substr(0, head)), 7.9) << name;
    }
  }
  EXPECT_GT(Testing::Entropy(encrypted), 7.99);

  // Who did it, by the attacker's own lines: PID NAME NANOSECONDS PATH.
  std::set<std::string> pids;
  std::set<std::string> names;
  std::vector<long long> stamps;
  for (const std::string& line : Testing::Lines(attack.Out())) {
    std::istringstream words(line);
    std::string pid;
    std::string name;
    long long stamp = 0;
    words >> pid >> name >> stamp;
    pids.insert(pid);
    names.insert(name);
    stamps.push_back(stamp);
  }
  EXPECT_EQ(stamps.size(), before.size()) << attack.Out();
  const std::string ownName = fs::path(VORN_ATTACKER_PATH).filename();
  switch (style.processes) {
    case Processes::kOne:
      EXPECT_EQ(pids.size(), 1u);
      EXPECT_EQ(names, std::set<std::string>{ownName});
      break;
    case Processes::kOnePerFile:
      EXPECT_EQ(pids.size(), before.size());
      EXPECT_EQ(names, std::set<std::string>{ownName});
      break;
    case Processes::kThreeExecutables:
      EXPECT_EQ(pids.size(), 3u);
      EXPECT_EQ(names.size(), 3u);
      EXPECT_EQ(names.count(ownName), 0u);
      break;
  }
  if (style.arguments.front() == "slow") {
    std::sort(stamps.begin(), stamps.end());
    for (size_t i = 1; i < stamps.size(); ++i) {
      EXPECT_GE(stamps[i] - stamps[i - 1], 200'000'000LL) << "file " << i << " came too soon";
    }
  }
}

std::string AttackerRowName(const ::testing::TestParamInfo<size_t>& info) {
  return Testing::WordsRunTogether(kStyles[info.param].name);
}

INSTANTIATE_TEST_SUITE_P(EveryStyle, AttackerOutput,
                         ::testing::Range<size_t>(0, std::size(kStyles)), AttackerRowName);

// The figures of a run of several rows: the files each changed before it was
// stopped, and per way their median and maximum.
class FiguresReport : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::map<std::string, size_t>& changed = ChangedByRow();
    if (changed.size() < 2) {
      return;
    }
    std::printf("\nfiles changed before the stop, %zu documents:\n", DocumentCount());
    for (const auto& way : kWatchWays) {
      std::vector<size_t> counts;
      for (const auto& [row, count] : changed) {
        if (row.starts_with(std::string(way.name) + " ")) {
          std::printf("  %-60s %zu\n", row.c_str(), count);
          counts.push_back(count);
        }
      }
      if (counts.empty()) {
        continue;
      }
      std::sort(counts.begin(), counts.end());
      const size_t middle = counts.size() / 2;
      const double median = counts.size() % 2 == 1
                                ? static_cast<double>(counts[middle])
                                : static_cast<double>(counts[middle - 1] + counts[middle]) / 2.0;
      std::printf("  %s: median %.1f, maximum %zu, over %zu styles\n", way.name, median,
                  counts.back(), counts.size());
    }
  }
};
const ::testing::Environment* const kFiguresReport =
    ::testing::AddGlobalTestEnvironment(new FiguresReport);

}  // namespace Vorn::DetectionTests

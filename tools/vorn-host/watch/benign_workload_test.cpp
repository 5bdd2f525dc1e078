// Work that rewrites many files and is no attack, run as its user runs it in
// the watched folder of documents: a detector that stops a build, a checkout,
// an unpacked archive or a database at work is one its user turns off. Each
// workload must run to its end with the watch on, stopped by nothing, and the
// store must list no incident. A tool this machine lacks skips its row.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/documents.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/watch/detection_support.h"

namespace Vorn::BenignWorkloadTests {

using Testing::kWatchWays;
using Testing::ProcessGroup;
using Testing::ShellQuoted;
using Testing::WatchedDocuments;
using Testing::WriteFile;
namespace fs = std::filesystem;

// The documents of the folder the workloads run in.
constexpr size_t kDocuments = 200;

// Runs `script` with sh in `directory`, DOCS and OUTSIDE set; false with its
// output in `output` when it fails.
bool Shell(const std::string& script, const std::string& directory, const std::string& docs,
           const std::string& outside, std::string& output) {
  const std::string command = "cd " + ShellQuoted(directory) + " && DOCS=" + ShellQuoted(docs) +
                              " OUTSIDE=" + ShellQuoted(outside) + " sh -ec " +
                              ShellQuoted(script) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    output = "cannot run sh";
    return false;
  }
  output.clear();
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  return pclose(pipe) == 0;
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Where a workload's preparation writes: the watched folder, and a folder
// outside the watch for its sources (a repository, archives, packages).
struct Places {
  std::string docs;
  std::string outside;
};

void WritePhotos(const std::string& folder, size_t count, uint64_t seed) {
  for (size_t i = 0; i < count; ++i) {
    const std::string year = folder + "/" + std::to_string(2020 + i % 4);
    fs::create_directories(year);
    const size_t size = 8 * 1024 + (seed * 7919 + i * 104729) % (40 * 1024);
    WriteFile(year + "/DSC_" + std::to_string(1000 + i) + ".jpg",
              Testing::MakeJpeg(seed * 1000 + i, size));
  }
}

const char kProject[] = R"(mkdir -p Projects/ledger/src Projects/ledger/include
cat > Projects/ledger/CMakeLists.txt <<'END'
cmake_minimum_required(VERSION 3.16)
project(ledger CXX)
file(GLOB sources src/*.cpp)
add_executable(ledger ${sources})
target_include_directories(ledger PRIVATE include)
END
cat > Projects/ledger/include/ledger.h <<'END'
#pragma once
#include <string>
#include <vector>
struct Entry { std::string account; long cents; };
long Total(const std::vector<Entry>& entries, int part);
END
for i in 1 2 3 4 5 6; do
  cat > Projects/ledger/src/part$i.cpp <<END
#include <map>
#include <numeric>
#include "ledger.h"
long Part$i(const std::vector<Entry>& entries) {
  std::map<std::string, long> byAccount;
  for (const Entry& e : entries) byAccount[e.account] += e.cents * $i;
  return std::accumulate(byAccount.begin(), byAccount.end(), 0L,
                         [](long sum, const auto& a) { return sum + a.second; });
}
END
done
cat > Projects/ledger/src/main.cpp <<'END'
#include <cstdio>
#include "ledger.h"
long Part1(const std::vector<Entry>&);
int main() {
  std::vector<Entry> entries = {{"rent", 120000}, {"food", 4550}};
  std::printf("%ld\n", Part1(entries));
  return Part1(entries) == 124550 ? 0 : 1;
}
END
)";

// The workloads. `prepare` runs before the watch starts; `run` is the
// workload, a shell script run in the watched folder, which checks its own
// result; `made` is a path below the folder it writes, which the watch must
// report.
const struct Workload {
  const char* name;
  std::vector<std::pair<const char*, const char*>> tools;  // program, Debian package
  std::function<void(const Places&)> prepare;
  const char* run;
  const char* made;
} kWorkloads[] = {
    {"a C++ project built, a header changed, built again",
     {{"cmake", "cmake"}, {"make", "make"}, {"g++", "g++"}},
     [](const Places& places) {
       std::string output;
       ASSERT_TRUE(Shell(kProject, places.docs, places.docs, places.outside, output)) << output;
     },
     "cmake -S Projects/ledger -B Projects/ledger/build >/dev/null\n"
     "cmake --build Projects/ledger/build -j2 >/dev/null\n"
     "echo '// the totals are in cents' >> Projects/ledger/include/ledger.h\n"
     "cmake --build Projects/ledger/build -j2 >/dev/null\n"
     "Projects/ledger/build/ledger >/dev/null",
     "Projects/ledger/build"},
    {"git clone of a repository, then a checkout of another branch",
     {{"git", "git"}},
     [](const Places& places) {
       std::string output;
       ASSERT_TRUE(Shell(R"(git init -q -b main src
cd src
awk 'BEGIN { for (d = 1; d <= 10; d++) { system("mkdir -p notes" d)
  for (f = 1; f <= 30; f++) { file = "notes" d "/note" f ".md"
    for (l = 0; l < 5 + f * 4; l++) print "Note " d "." f ", line " l ": the ledger keeps every payment." > file
    close(file) } } }'
git add -A
git -c user.name=Tester -c user.email=tester@example.com commit -qm "Notes"
git checkout -q -b revised
for f in notes1/* notes2/* notes3/* notes4/* notes5/*; do echo "Revised." >> "$f"; done
git rm -q notes6/note1.md notes6/note2.md notes6/note3.md
mkdir -p extra && for i in 1 2 3 4 5 6 7 8; do echo "New note $i" > extra/new$i.md; done
git add -A
git -c user.name=Tester -c user.email=tester@example.com commit -qm "Revised notes"
git checkout -q main)",
                         places.outside, places.docs, places.outside, output))
           << output;
     },
     "git clone -q \"file://$OUTSIDE/src\" Projects/notes\n"
     "cd Projects/notes\n"
     "git checkout -q revised\n"
     "test -f extra/new8.md && ! test -e notes6/note1.md",
     "Projects/notes"},
    {"tar x of a large tree, then tar cz of it",
     {{"tar", "tar"}, {"gzip", "gzip"}},
     [](const Places& places) {
       std::string output;
       ASSERT_TRUE(
           Shell(R"(awk 'BEGIN { for (d = 1; d <= 20; d++) { system("mkdir -p tree/pkg" d "/src")
  for (f = 1; f <= 50; f++) { file = "tree/pkg" d "/src/file" f ".c"
    for (l = 0; l < f * 3; l++) print "int value_" d "_" f "_" l " = " l ";" > file
    close(file) } } }'
tar cf tree.tar tree
rm -r tree)",
                 places.outside, places.docs, places.outside, output))
           << output;
     },
     "mkdir -p Sources\n"
     "tar xf \"$OUTSIDE/tree.tar\" -C Sources\n"
     "tar czf Sources/tree.tar.gz -C Sources tree\n"
     "test \"$(tar tzf Sources/tree.tar.gz | grep -c '\\.c$')\" = 1000",
     "Sources/tree"},
    {"gzip of rotated logs",
     {{"gzip", "gzip"}},
     [](const Places& places) {
       std::string output;
       ASSERT_TRUE(Shell(R"(mkdir -p Logs
awk 'BEGIN { for (n = 1; n <= 20; n++) { file = "Logs/app.log." n
  for (l = 0; l < 1500; l++) printf "2024-03-%02d 10:%02d:%02d INFO request %d served in %d ms\n", n, l % 60, l % 60, l, l % 97 > file
  close(file) } }')",
                         places.docs, places.docs, places.outside, output))
           << output;
     },
     "gzip Logs/app.log.*\n"
     "test \"$(ls Logs/*.gz | wc -l)\" = 20 && gzip -t Logs/*.gz",
     "Logs/app.log.1.gz"},
    {"rsync of photos, then again after some were edited",
     {{"rsync", "rsync"}},
     [](const Places& places) {
       WritePhotos(places.outside + "/photos", 120, 1);
       WritePhotos(places.outside + "/edited", 30, 2);
     },
     "rsync -a \"$OUTSIDE/photos/\" Photos-synced/\n"
     "cp -r \"$OUTSIDE/edited/.\" \"$OUTSIDE/photos/\"\n"
     "rsync -a \"$OUTSIDE/photos/\" Photos-synced/\n"
     "diff -r \"$OUTSIDE/photos\" Photos-synced",
     "Photos-synced"},
    {"dpkg -x of a package, then of its next version over it",
     {{"dpkg-deb", "dpkg"}, {"gzip", "gzip"}},
     [](const Places& places) {
       std::string output;
       ASSERT_TRUE(Shell(R"(for v in 1.0 1.1; do
  r=pkg-$v
  mkdir -p $r/DEBIAN $r/usr/bin $r/usr/share/ledger-tools $r/usr/share/doc/ledger-tools
  printf 'Package: ledger-tools\nVersion: %s\nArchitecture: all\nMaintainer: Tester <tester@example.com>\nDescription: tools for the ledger\n' $v > $r/DEBIAN/control
  printf '#!/bin/sh\necho ledger-tools %s\n' $v > $r/usr/bin/ledger-report
  chmod 755 $r/usr/bin/ledger-report
  awk -v v=$v 'BEGIN { for (f = 1; f <= 40; f++) { file = "'$r'/usr/share/ledger-tools/rules" f ".conf"
    for (l = 0; l < 40 + f; l++) print "# ledger-tools " v ", rule " f "." l > file
    close(file) } }'
  echo "ledger-tools ($v) unstable; urgency=low" | gzip -9n > $r/usr/share/doc/ledger-tools/changelog.Debian.gz
  dpkg-deb --root-owner-group --build $r ledger-tools_${v}_all.deb >/dev/null
done)",
                         places.outside, places.docs, places.outside, output))
           << output;
     },
     "mkdir -p Packages\n"
     "dpkg -x \"$OUTSIDE/ledger-tools_1.0_all.deb\" Packages/root\n"
     "dpkg -x \"$OUTSIDE/ledger-tools_1.1_all.deb\" Packages/root\n"
     "test \"$(Packages/root/usr/bin/ledger-report)\" = 'ledger-tools 1.1'",
     "Packages/root/usr/share/ledger-tools"},
    // Each save is a whole new ZIP of high entropy over the old one: the
    // signal that alone must not trip the detector.
    {"an office document saved a hundred times",
     {{"zip", "zip"}, {"unzip", "unzip"}},
     [](const Places& places) {
       const std::string parts = places.outside + "/parts";
       Testing::WriteOfficeParts(parts, "REVISION-0 " + Testing::MakeText(7, 30000));
       fs::create_directories(places.docs + "/Reports");
       std::string output;
       ASSERT_TRUE(Shell(Testing::ZipOfficeCommand(parts, places.docs + "/Reports/plan.docx"),
                         places.docs, places.docs, places.outside, output))
           << output;
     },
     "i=1\n"
     "while [ $i -le 100 ]; do\n"
     "  sed -i \"s|REVISION-[0-9]*|REVISION-$i|; "
     "s|<w:body>|<w:body><w:p><w:r><w:t>Edit $i</w:t></w:r></w:p>|\" "
     "\"$OUTSIDE/parts/word/document.xml\"\n"
     "  (cd \"$OUTSIDE/parts\" && zip -q -X -D -r \"$DOCS/Reports/plan.docx\" */)\n"
     "  i=$((i + 1))\n"
     "done\n"
     "unzip -tqq Reports/plan.docx\n"
     "test \"$(unzip -Z1 Reports/plan.docx | head -n 1)\" = '[Content_Types].xml'\n"
     "unzip -p Reports/plan.docx word/document.xml | grep -q REVISION-100",
     "Reports/plan.docx"},
    // In write-ahead mode, synced at checkpoints, as applications that commit
    // this often run it (each commit synced would take the row a minute).
    {"a SQLite database taking 10,000 transactions",
     {{"sqlite3", "sqlite3"}},
     nullptr,
     "mkdir -p Data\n"
     "awk 'BEGIN { print \"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\"\n"
     "  print \"CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\"\n"
     "  for (i = 0; i < 10000; i++) print \"BEGIN; INSERT INTO notes(body) VALUES(\\x27note \" i "
     "\"\\x27); COMMIT;\" }' | sqlite3 Data/notes.db >/dev/null\n"
     "test \"$(sqlite3 Data/notes.db 'SELECT count(*) FROM notes')\" = 10000",
     "Data/notes.db"},
    {"cp -r of the photo folder",
     {{"cp", "coreutils"}},
     nullptr,
     "cp -r Photos 'Photos (copy)'\n"
     "diff -r Photos 'Photos (copy)'",
     "Photos (copy)"},
};

class BenignWorkloads : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(BenignWorkloads, RunToTheirEndAndNothingIsStopped) {
  const Workload& workload = kWorkloads[std::get<1>(GetParam())];
  for (const auto& [program, package] : workload.tools) {
    if (!OnPath(program)) {
      GTEST_SKIP() << "no " << program << " on this machine (Debian package " << package << ")";
    }
  }
  WatchedDocuments folder;
  std::string why;
  const auto prepare = [&] {
    if (workload.prepare) {
      workload.prepare(Places{folder.docs, folder.outside});
    }
  };
  // Limits far above what a workload writes: the table is of what the
  // detector makes of it, not of a store that fills.
  folder.settings = folder.temp / "settings.json";
  Vorn::Testing::WriteFile(
      folder.settings,
      R"({"max_backup_count": 1000000, "max_total_size": 1073741824, "max_file_size": 268435456})");
  const auto result =
      folder.Start(kWatchWays[std::get<0>(GetParam())], kDocuments, 512, prepare, why);
  if (result == WatchedDocuments::Result::kSkip) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(result, WatchedDocuments::Result::kStarted) << why;
  ASSERT_FALSE(HasFatalFailure());

  ProcessGroup run({"/bin/sh", "-ec", workload.run}, folder.docs,
                   {"DOCS=" + folder.docs, "OUTSIDE=" + folder.outside});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = -1;
  while (!run.Ended(&status)) {
    for (const auto& [pid, state] : run.Members()) {
      ASSERT_NE(state, 'T') << "process " << pid
                            << " of the workload was stopped; the watch said:\n"
                            << folder.watch->Out();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << run.Out() << run.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(status, 0) << "the workload failed:\n" << run.Out() << run.Err();

  // The watch has what the workload did before it is asked: its output stops
  // growing.
  std::string seen = folder.watch->Out();
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string now = folder.watch->Out();
    if (now == seen || std::chrono::steady_clock::now() > settle) {
      break;
    }
    seen = now;
  }
  EXPECT_NE(seen.find(folder.docs + "/" + workload.made), std::string::npos)
      << "the watch never saw the workload:\n"
      << seen;
  if (!Testing::DetectorMissing().empty()) {
    GTEST_SKIP() << "the workload ran to its end; " << Testing::DetectorMissing();
  }
  EXPECT_EQ(Testing::AlertLine(seen), "");
  std::vector<Testing::Incident> incidents;
  std::string whyNot;
  ASSERT_TRUE(Testing::ListIncidents(folder.store, incidents, whyNot)) << whyNot;
  EXPECT_TRUE(incidents.empty()) << incidents.size() << " incidents, the first of "
                                 << (incidents.empty() ? ""
                                                       : incidents.front().executables.front());
  folder.watch->Signal(SIGINT);
  // It ends of its own accord; a backup that lost a race with the workload
  // (a file replaced as it was read) may make that status 1, which is the
  // watch tests' business, not this table's.
  EXPECT_NE(folder.watch->Wait(), -1) << folder.watch->Out() << folder.watch->Err();
}

// "AfterWrite_GzipOfRotatedLogs": the way, and the workload's name.
std::string WorkloadRowName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(kWatchWays[std::get<0>(info.param)].name) + "_" +
         Testing::WordsRunTogether(kWorkloads[std::get<1>(info.param)].name);
}

INSTANTIATE_TEST_SUITE_P(BothWays, BenignWorkloads,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kWatchWays)),
                                            ::testing::Range<size_t>(0, std::size(kWorkloads))),
                         WorkloadRowName);

}  // namespace Vorn::BenignWorkloadTests

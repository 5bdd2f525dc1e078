// A command travels from one vorn-host to a running watch as texts: the watch
// must run exactly the command that was sent, and refuse anything that the
// command line's parser would not have made, such as a process id with junk
// after it or a relative path.
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/platform/host_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Vorn::HostTool::Command;
using Vorn::HostTool::CommandKind;
using Vorn::HostTool::DecodeCommand;
using Vorn::HostTool::EncodeCommand;

#ifdef _WIN32
// A path is absolute on Windows only with a drive or share in front, so the paths in these tests
// are built from this root.
const std::string kRoot = "C:\\";
#else
const std::string kRoot = "/";
#endif

// Gives a command with all the other fields at their defaults; the tests then set only what the
// kind needs.
Command Make(CommandKind kind) {
  Command command;
  command.kind = kind;
  return command;
}

// Each command here is one that CheckCommand accepts, since DecodeCommand ends with that check.
// The list covers the three ways to name a backup for a restore: digest, path and incident.
TEST(Command, EveryCommandComesBackAsItWasSent) {
  Command backup = Make(CommandKind::kBackup);
  // The largest id that fits in 32 bits, the upper edge of what ParseProcessId takes.
  backup.processId = 4294967295u;
  // The length 8 is needed: without it the string would end at the zero byte. The three names show
  // that blanks, line breaks and zero bytes survive, because texts are carried with their length.
  backup.files = {kRoot + "a b", kRoot + "line\nbreak", kRoot + std::string("nul\0byte", 8)};
  Command list = Make(CommandKind::kList);
  list.json = true;
  Command byDigest = Make(CommandKind::kRestore);
  // Exactly the eight digits that a beginning of a digest needs at least.
  byDigest.digest = "0123abcd";
  byDigest.destination = kRoot + "into";
  Command byPath = Make(CommandKind::kRestore);
  byPath.originalPath = kRoot + "docs/a.txt";
  byPath.destination = kRoot + "into";
  Command tree = Make(CommandKind::kRestoreAll);
  tree.tree = true;
  tree.destination = kRoot + "into";
  Command check = Make(CommandKind::kCheck);
  Command incidents = Make(CommandKind::kIncidents);
  incidents.json = true;
  Command release = Make(CommandKind::kRelease);
  release.incident = 7;
  Command kill = Make(CommandKind::kKill);
  // Larger than 32 bits can hold, so a narrower type on the way would show.
  kill.incident = 999999999999;
  Command byIncident = Make(CommandKind::kRestore);
  byIncident.incident = 3;
  byIncident.destination = kRoot + "into";

  for (const Command& sent :
       {backup, list, byDigest, byPath, tree, check, incidents, release, kill, byIncident}) {
    Command received;
    std::string error;
    ASSERT_TRUE(DecodeCommand(EncodeCommand(sent), received, error)) << error;
    // Comparing the encodings covers the fields that EncodeCommand writes. A field it forgot would
    // be missing on both sides and go unnoticed, so the files, the process id and the incident are
    // compared directly as well.
    EXPECT_EQ(EncodeCommand(received), EncodeCommand(sent));
    EXPECT_EQ(received.files, sent.files);
    EXPECT_EQ(received.processId, sent.processId);
    EXPECT_EQ(received.incident, sent.incident);
  }
}

TEST(Command, TheWatchRefusesWhatNoParserMakes) {
  const std::string file = kRoot + "a.txt";
  // The rows reach different stages. A key without its value fails on the count of texts, a key
  // that comes twice fails in the loop, and watch decodes well but is refused by CheckCommand.
  const struct {
    const char* fault;
    std::vector<std::string> texts;
  } cases[] = {
      {"nothing", {}},
      {"an unknown command", {"format"}},
      {"a watch", {"watch"}},
      {"a key without its value", {"list", "json"}},
      {"an unknown key", {"list", "verbose", "1"}},
      {"a key twice", {"list", "json", "1", "json", "1"}},
      {"a flag with another value", {"list", "json", "yes"}},
      {"a process id with junk after it", {"backup", "pid", "12x", "file", file}},
      {"a negative process id", {"backup", "pid", "-1", "file", file}},
      {"a process id beyond 32 bits", {"backup", "pid", "4294967296", "file", file}},
      {"a backup without a process id", {"backup", "file", file}},
      {"a backup without a file", {"backup", "pid", "1"}},
      {"a relative file", {"backup", "pid", "1", "file", "a.txt"}},
      {"a digest too short", {"restore", "digest", "0123abc", "into", kRoot}},
      {"a digest in upper case", {"restore", "digest", "0123ABCD", "into", kRoot}},
      {"a digest and a path", {"restore", "digest", "0123abcd", "original", file, "into", kRoot}},
      {"a restore into a relative folder", {"restore", "digest", "0123abcd", "into", "out"}},
      {"a restore-all without a folder", {"restore-all"}},
      {"a key of another command", {"check", "into", kRoot}},
      {"a release without an incident", {"release"}},
      {"a kill of incident 0", {"kill", "incident", "0"}},
      {"a negative incident", {"release", "incident", "-1"}},
      {"an incident with junk after it", {"release", "incident", "1x"}},
      {"an incident of a list", {"list", "incident", "1"}},
      {"an incident and a digest",
       {"restore", "digest", "0123abcd", "incident", "1", "into", kRoot}},
      {"an incident at a time", {"restore", "incident", "1", "at", "5", "into", kRoot}},
      {"an incident restored nowhere", {"restore", "incident", "1"}},
      {"a release in the machine's form", {"release", "incident", "1", "json", "1"}},
  };
  for (const auto& test : cases) {
    // Both are new for each row, so an error text left by one row cannot satisfy the check for the
    // next.
    Command command;
    std::string error;
    EXPECT_FALSE(DecodeCommand(test.texts, command, error)) << test.fault;
    EXPECT_FALSE(error.empty()) << test.fault;
  }
}

TEST(Command, ReadsTimesAsPeopleWriteThem) {
  const struct {
    const char* text;
    bool valid;
    // For the rows that are not valid it is 0 and never compared.
    int64_t seconds;  // since 1970, for the valid ones in UTC
  } cases[] = {
      {"2026-12-31T15:04:05Z", true, 1798729445},
      {"2026-12-31T15:04:05.25Z", true, 1798729445},
      {"1970-01-01T00:00:00Z", true, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"@1798729445", true, 1798729445},
      {"2026-02-29T00:00:00Z", false, 0},  // no such day
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-12-31T25:00:00Z", false, 0},
      {"2026-12-31T15:04:05+01:00", false, 0},
      {"2026-12-31", false, 0},
      {"@", false, 0},
      {"@12x", false, 0},
      {"", false, 0},
  };
  for (const auto& test : cases) {
    int64_t nanoseconds = 0;
    EXPECT_EQ(Vorn::HostTool::ParseTime(test.text, nanoseconds), test.valid) << test.text;
    if (test.valid) {
      // The division drops the fraction, so the row with .25 expects the same seconds as the row
      // without it; the fraction is checked on its own below.
      EXPECT_EQ(nanoseconds / 1000000000, test.seconds) << test.text;
    }
  }
  int64_t fraction = 0;
  ASSERT_TRUE(Vorn::HostTool::ParseTime("2026-12-31T15:04:05.25Z", fraction));
  EXPECT_EQ(fraction % 1000000000, 250000000);
  int64_t local = 0;  // local time: whatever the zone, a time it names
  // Only success is checked, since the value depends on the time zone of the machine that runs the
  // test.
  EXPECT_TRUE(Vorn::HostTool::ParseTime("2026-12-31 15:04:05", local));
  // The time an alert names goes back in as it came out, to the nanosecond.
  for (const int64_t time :
       {int64_t{1798729445123456789}, int64_t{0}, int64_t{951782400000000001}}) {
    // Starts at -1 because one of the times is 0: a parser that returned true without writing a
    // result would otherwise pass. The time that ends in 1 needs all nine digits of the fraction,
    // and its date is February 29, 2000.
    int64_t back = -1;
    ASSERT_TRUE(Vorn::HostTool::ParseTime(Vorn::HostTool::IsoTimeText(time), back))
        << Vorn::HostTool::IsoTimeText(time);
    EXPECT_EQ(back, time) << Vorn::HostTool::IsoTimeText(time);
  }
}

}  // namespace

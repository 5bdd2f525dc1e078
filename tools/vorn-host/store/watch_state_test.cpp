// The point a watch keeps in the store must survive as a whole or not at all:
// a reader never takes a torn or foreign file for a point.
#include "tools/vorn-host/store/watch_state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "tests/support/temp_dir.h"

namespace {

using Vorn::HostTool::ReadWatchState;
using Vorn::HostTool::StateRead;
using Vorn::HostTool::WatchState;
using Vorn::HostTool::WatchStatePath;
using Vorn::HostTool::WriteWatchState;

// The watch resumes from its saved state: it must read back exactly as
// written, private, and any damaged or cut state must read as damaged.
TEST(WatchState, ReadsBackWhatWasWrittenAndNothingElse) {
  Vorn::Testing::TempDir store;
  WatchState state;
  std::string error;
  EXPECT_EQ(ReadWatchState(store.Path(), state, error), StateRead::kMissing);

  state.handledUntil = timespec{1766480000, 123456789};
  state.folders = {"/home/alice/documents", "/srv/data"};
  ASSERT_TRUE(WriteWatchState(store.Path(), state, error)) << error;
  WatchState read;
  ASSERT_EQ(ReadWatchState(store.Path(), read, error), StateRead::kRead) << error;
  EXPECT_EQ(read.handledUntil.tv_sec, state.handledUntil.tv_sec);
  EXPECT_EQ(read.handledUntil.tv_nsec, state.handledUntil.tv_nsec);
  EXPECT_EQ(read.folders, state.folders);
  // Only the state itself is left, private to its owner.
  EXPECT_EQ(Vorn::Testing::ListDirectory(store.Path()),
            std::vector<std::string>{"watch-state.json"});
  struct stat status {};
  ASSERT_EQ(stat(WatchStatePath(store.Path()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const char* damaged[] = {
      "",
      "{\"handled_until\": {\"seconds\": 1766480000, \"nanoseconds\": 1",
      "{\"handled_until\": {\"seconds\": 1766480000}, \"folders\": []}",
      "{\"handled_until\": {\"seconds\": -1, \"nanoseconds\": 0}, \"folders\": []}",
      "{\"handled_until\": {\"seconds\": 1, \"nanoseconds\": 1000000000}, \"folders\": []}",
      "{\"handled_until\": {\"seconds\": 1, \"nanoseconds\": 0}, \"folders\": [3]}",
  };
  for (const char* text : damaged) {
    Vorn::Testing::WriteFile(WatchStatePath(store.Path()), text);
    EXPECT_EQ(ReadWatchState(store.Path(), read, error), StateRead::kDamaged) << text;
  }
}

// A state write that fails part way must leave the previous state readable,
// never a cut one, and no partial file beside it.
TEST(WatchState, AFailedWriteKeepsTheOldState) {
  Vorn::Testing::TempDir store;
  WatchState state;
  state.handledUntil = timespec{100, 0};
  std::string error;
  ASSERT_TRUE(WriteWatchState(store.Path(), state, error)) << error;
  // A file size limit below the new state: its write stops part way, as on a
  // full disk.
  state.handledUntil = timespec{200, 0};
  state.folders.assign(100, std::string(100, 'x'));
  const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit small{4096, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = WriteWatchState(store.Path(), state, error);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Vorn::Testing::ListDirectory(store.Path()),
            std::vector<std::string>{"watch-state.json"});
  WatchState read;
  ASSERT_EQ(ReadWatchState(store.Path(), read, error), StateRead::kRead) << error;
  EXPECT_EQ(read.handledUntil.tv_sec, 100);
}

}  // namespace

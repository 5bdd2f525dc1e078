#include "tools/vorn-host/watch/pending_files.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Vorn::HostTool::FileEvent;
using Vorn::HostTool::PendingFiles;

// A file written a thousand times before a host thread gets to it must cost
// one backup of its latest state, credited to its latest writer, and the queue
// must not grow with the writes.
TEST(PendingFiles, CoalescesABurstIntoOneEntryPerPath) {
  PendingFiles pending;
  for (uint32_t i = 1; i <= 1000; ++i) {
    pending.Add(FileEvent{"/d/busy.txt", i});
    pending.Add(FileEvent{"/d/other.txt", 7});
  }
  FileEvent event;
  ASSERT_TRUE(pending.Take(event));
  EXPECT_EQ(event.path, "/d/busy.txt");
  EXPECT_EQ(event.processId, 1000u);
  ASSERT_TRUE(pending.Take(event));
  EXPECT_EQ(event.path, "/d/other.txt");

  // Once taken, a path is queued afresh by its next change.
  pending.Add(FileEvent{"/d/busy.txt", 5});
  EXPECT_EQ(pending.Close(), 1u);
  EXPECT_FALSE(pending.Take(event));
  pending.Add(FileEvent{"/d/late.txt", 1});
  EXPECT_FALSE(pending.Take(event));
}

// A worker waiting for the next file must wake at the stop, or the watch
// never ends.
TEST(PendingFiles, CloseWakesWaitingThreads) {
  PendingFiles pending;
  std::thread waiter([&pending] {
    FileEvent event;
    EXPECT_FALSE(pending.Take(event));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pending.Close();
  waiter.join();
}

// The watch keeps the point up to which every change was handled from the
// oldest change still queued or under way: a file taken but not yet handled,
// or dropped at the stop, must still hold the point back.
TEST(PendingFiles, KnowsTheOldestChangeNotHandledYet) {
  PendingFiles pending;
  timespec oldest{};
  EXPECT_FALSE(pending.Oldest(oldest));
  EXPECT_TRUE(pending.Add(FileEvent{"/d/a.txt", 1, timespec{50, 0}}));
  EXPECT_TRUE(pending.Add(FileEvent{"/d/b.txt", 1, timespec{30, 5}}));
  EXPECT_FALSE(pending.Add(FileEvent{"/d/a.txt", 2, timespec{20, 0}}));  // merged, earlier
  ASSERT_TRUE(pending.Oldest(oldest));
  EXPECT_EQ(oldest.tv_sec, 20);

  FileEvent first;
  ASSERT_TRUE(pending.Take(first));
  EXPECT_EQ(first.path, "/d/a.txt");
  ASSERT_TRUE(pending.Oldest(oldest));
  EXPECT_EQ(oldest.tv_sec, 20) << "taken is not handled";
  pending.Done(first);
  ASSERT_TRUE(pending.Oldest(oldest));
  EXPECT_EQ(oldest.tv_sec, 30);
  EXPECT_EQ(oldest.tv_nsec, 5);

  // A rescan takes over a queued file that no rescan claimed, once.
  EXPECT_TRUE(pending.Add(FileEvent{"/d/b.txt", 0, timespec{40, 0}, 7}));
  EXPECT_FALSE(pending.Add(FileEvent{"/d/b.txt", 0, timespec{40, 0}, 8}));

  EXPECT_EQ(pending.Close(), 1u);
  ASSERT_TRUE(pending.Oldest(oldest)) << "dropped at the stop, still not handled";
  EXPECT_EQ(oldest.tv_sec, 30);
}

// A flood of one user's files delayed another user's backup until the whole
// flood was done (one queue, first come first served). Owners are served in
// turn: a file of a second owner waits for one file of the first, however
// many the first has queued, and each owner's files keep their own order.
TEST(PendingFiles, ServesTheOwnersInTurn) {
  PendingFiles pending;
  for (int i = 0; i < 1000; ++i) {
    FileEvent flood{"/d/junk" + std::to_string(i), 1};
    flood.owner = 1000;
    pending.Add(flood);
  }
  FileEvent letter{"/home/ann/letter.txt", 2};
  letter.owner = 1001;
  pending.Add(letter);
  FileEvent taken;
  ASSERT_TRUE(pending.Take(taken));
  EXPECT_EQ(taken.path, "/d/junk0");
  ASSERT_TRUE(pending.Take(taken));
  EXPECT_EQ(taken.path, "/home/ann/letter.txt");
  ASSERT_TRUE(pending.Take(taken));
  EXPECT_EQ(taken.path, "/d/junk1");
  EXPECT_EQ(pending.Close(), 998u);
}

}  // namespace

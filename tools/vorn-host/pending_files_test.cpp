#include "tools/vorn-host/pending_files.h"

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

}  // namespace

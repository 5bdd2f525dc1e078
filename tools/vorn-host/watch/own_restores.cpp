/*
 * Tells restored files from other writes by comparing lstat snapshots. A Batch notes each target's
 * state before the restore and counts it as under way; its destructor passes the list to Settle,
 * which looks again, remembers the identity of what changed and wakes waiters. IsOwn waits for
 * that count to clear, then compares the file with the remembered identity.
 */
#include "tools/vorn-host/watch/own_restores.h"

#include <chrono>

namespace Vorn::HostTool {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void OwnRestores::Batch::WillRestore(const std::string& target) {
  struct stat before {};
  if (lstat(target.c_str(), &before) != 0) {
    // Inode 0 matches no real file, so a regular file found here afterwards counts as produced.
    before.st_ino = 0;
  }
  targets.emplace_back(target, before);
  std::lock_guard lock(owner.mutex);
  ++owner.underWay[target];
}

OwnRestores::Batch::~Batch() { owner.Settle(targets); }

void OwnRestores::Settle(const std::vector<std::pair<std::string, struct stat>>& targets) {
  std::lock_guard lock(mutex);
  for (const auto& [target, before] : targets) {
    // With two batches on one path, the first to settle takes the count from 2 to 1, and IsOwn
    // keeps waiting for the second.
    const auto running = underWay.find(target);
    if (running != underWay.end() && --running->second == 0) {
      underWay.erase(running);
    }
    struct stat after {};
    if (lstat(target.c_str(), &after) != 0 || !S_ISREG(after.st_mode)) {
      continue;
    }
    // A target the restore did not replace (it failed, or the name was taken
    // by a folder) is somebody else's file.
    const bool unchanged = before.st_ino == after.st_ino && before.st_dev == after.st_dev &&
                           before.st_size == after.st_size &&
                           SameTime(before.st_ctim, after.st_ctim);
    if (unchanged) {
      continue;
    }
    produced[target] = Identity{after.st_dev, after.st_ino, after.st_size, after.st_ctim};
    order.push_back(target);
  }
  while (produced.size() > kRemembered && !order.empty()) {
    produced.erase(order.front());
    order.pop_front();
  }
  // IsOwn erases from `produced` only, so stale keys are swept out here once `order` passes 131072
  // entries.
  if (order.size() > 2 * kRemembered) {
    std::erase_if(order, [this](const std::string& key) { return produced.count(key) == 0; });
  }
  settled.notify_all();
}

bool OwnRestores::IsOwn(const std::string& path) {
  std::unique_lock lock(mutex);
  // Waiting releases the mutex, which Settle needs; after a timeout the lookup goes ahead with
  // what is known.
  settled.wait_for(lock, std::chrono::seconds(kLongestWaitSeconds),
                   [this, &path] { return underWay.count(path) == 0; });
  const auto found = produced.find(path);
  if (found == produced.end()) {
    return false;
  }
  struct stat now {};
  const Identity& made = found->second;
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == made.device && now.st_ino == made.inode &&
      now.st_size == made.size && SameTime(now.st_ctim, made.changed)) {
    return true;
  }
  produced.erase(found);  // changed since: from now on it is anybody's file
  return false;
}

}  // namespace Vorn::HostTool

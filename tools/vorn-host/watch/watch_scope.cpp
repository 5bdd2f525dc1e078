/*
 * Turns the folders and the store a user names into the real paths a watch works with, and answers
 * whether a changed path belongs to them. ResolveWatchScope runs first and fills the scope; Covers
 * then compares paths against those resolved roots, so it expects real paths too. One folder that
 * cannot be accepted fails the whole call.
 */
#include "tools/vorn-host/watch/watch_scope.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// An empty result means failure, with errno left by realpath for the caller's message; a path that
// resolves is never empty.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::string();
  }
  // realpath allocated the buffer because it was given a null one, so it is copied and freed here.
  std::string text(resolved);
  std::free(resolved);
  return text;
}

}  // namespace

bool IsPseudoFileSystem(const std::string& path) {
  // /dev is a tmpfs of device nodes; a file system mounted below it (such as
  // /dev/shm) is judged by its own type.
  struct stat devices {};
  struct stat status {};
  // Equal device numbers mean the path lies on the file system of /dev itself. A separately
  // mounted /dev/shm has another number and goes on to the type check, where tmpfs is not listed,
  // so it counts as ordinary.
  if (AtOrBelow(path, "/dev") && stat("/dev", &devices) == 0 && stat(path.c_str(), &status) == 0 &&
      status.st_dev == devices.st_dev) {
    return true;
  }
  struct statfs system {};
  if (statfs(path.c_str(), &system) != 0) {
    return false;
  }
  static constexpr unsigned long kPseudo[] = {PROC_SUPER_MAGIC,
                                              SYSFS_MAGIC,
                                              DEVPTS_SUPER_MAGIC,
                                              CGROUP_SUPER_MAGIC,
                                              CGROUP2_SUPER_MAGIC,
                                              DEBUGFS_MAGIC,
                                              TRACEFS_MAGIC,
                                              SECURITYFS_MAGIC,
                                              PSTOREFS_MAGIC,
                                              BPF_FS_MAGIC,
                                              0x62656570 /* configfs */,
                                              0x65735543 /* fusectl */,
                                              0x19800202 /* mqueue */,
                                              HUGETLBFS_MAGIC,
                                              BINFMTFS_MAGIC,
                                              EFIVARFS_MAGIC,
                                              SELINUX_MAGIC,
                                              SMACK_MAGIC,
                                              NSFS_MAGIC};
  // f_type may be signed; the cast lets a magic number with its top bit set compare equal.
  const auto type = static_cast<unsigned long>(system.f_type);
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

// The store is ruled out first because it may lie inside a root: with root /home and store
// /home/store, a change in /home/store is not covered.
bool WatchScope::Covers(const std::string& path) const {
  return !AtOrBelow(path, storePath) &&
         std::any_of(roots.begin(), roots.end(),
                     [&path](const std::string& root) { return Below(path, root); });
}

// On false, `scope` may be partly filled and is not to be used.
bool ResolveWatchScope(const std::vector<std::string>& directories, const std::string& store,
                       WatchScope& scope, std::string& error) {
  scope = WatchScope{};
  struct stat storeStatus {};
  scope.storePath = RealPath(store);
  if (scope.storePath.empty() || stat(scope.storePath.c_str(), &storeStatus) != 0) {
    error = "cannot find the store " + store + ": " + std::strerror(errno);
    return false;
  }
  scope.storeDevice = storeStatus.st_dev;
  scope.storeInode = storeStatus.st_ino;
  for (const std::string& directory : directories) {
    if (geteuid() == 0) {
      uint32_t owner = 0;
      const std::string link = LinkOfAnotherUserOnTheWay(directory, owner);
      if (!link.empty()) {
        error = directory + " is reached through the symbolic link " + link + ", which user " +
                std::to_string(owner) +
                " owns: a watch run as root follows no link of another user's; name the folder "
                "it leads to, if that is meant";
        return false;
      }
    }
    const std::string real = RealPath(directory);
    struct stat status {};
    if (real.empty() || stat(real.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      error = directory + " is no directory";
      return false;
    }
    // The device and inode also catch the store under a second path, such as a bind mount, which
    // the path comparison misses. A folder that contains the store is accepted.
    if (AtOrBelow(real, scope.storePath) ||
        (status.st_dev == scope.storeDevice && status.st_ino == scope.storeInode)) {
      error = directory + " is the store or lies inside it; the store is never watched";
      return false;
    }
    if (IsPseudoFileSystem(real)) {
      error = directory + " is a pseudo file system (" + real + "), which holds no files to keep";
      return false;
    }
    // Two names for one folder give one root; nested folders both stay.
    if (std::find(scope.roots.begin(), scope.roots.end(), real) == scope.roots.end()) {
      scope.roots.push_back(real);
    }
  }
  return true;
}

}  // namespace Vorn::HostTool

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

namespace Vorn::HostTool {

namespace {

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::string();
  }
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
  const auto type = static_cast<unsigned long>(system.f_type);
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

namespace {

// The first symbolic link on the way to `path` (as given, absolute) whose
// owner is neither root nor this process's user; empty when there is none.
// Followed as the kernel does, so a link that leads on to another link is
// judged too.
std::string ForeignLinkOnTheWay(const std::string& path, uid_t& owner) {
  std::string resolved;
  std::string rest = path;
  for (int hops = 0; !rest.empty() && hops < 64;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
      break;
    }
    const size_t end = rest.find('/', start);
    const std::string component = rest.substr(start, end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if (component == ".") {
      continue;
    }
    if (component == "..") {
      const size_t slash = resolved.rfind('/');
      resolved = slash == std::string::npos ? std::string() : resolved.substr(0, slash);
      continue;
    }
    const std::string next = resolved + "/" + component;
    struct stat status {};
    if (lstat(next.c_str(), &status) != 0) {
      return std::string();  // the resolution below says what is missing
    }
    if (!S_ISLNK(status.st_mode)) {
      resolved = next;
      continue;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      owner = status.st_uid;
      return next;
    }
    char target[4096];
    const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      return std::string();
    }
    const std::string to(target, static_cast<size_t>(length));
    rest = to + rest;
    if (to[0] == '/') {
      resolved.clear();
    }
    ++hops;
  }
  return std::string();
}

}  // namespace

bool WatchScope::Covers(const std::string& path) const {
  return !AtOrBelow(path, storePath) &&
         std::any_of(roots.begin(), roots.end(),
                     [&path](const std::string& root) { return Below(path, root); });
}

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
      uid_t owner = 0;
      const std::string link = ForeignLinkOnTheWay(directory, owner);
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
    if (AtOrBelow(real, scope.storePath) ||
        (status.st_dev == scope.storeDevice && status.st_ino == scope.storeInode)) {
      error = directory + " is the store or lies inside it; the store is never watched";
      return false;
    }
    if (IsPseudoFileSystem(real)) {
      error = directory + " is a pseudo file system (" + real + "), which holds no files to keep";
      return false;
    }
    if (std::find(scope.roots.begin(), scope.roots.end(), real) == scope.roots.end()) {
      scope.roots.push_back(real);
    }
  }
  return true;
}

}  // namespace Vorn::HostTool

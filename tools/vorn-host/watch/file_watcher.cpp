#include "tools/vorn-host/watch/file_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "backup/manager.h"
#include "tools/vorn-host/watch/watch_scope.h"

namespace Vorn::HostTool {

namespace {

// How long Run waits for a notice before it says again that all is handled.
constexpr int kDrainIntervalMs = 250;

bool FolderStatus(const std::string& path, struct statx& status) {
  return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID,
               &status) == 0 &&
         S_ISDIR(status.stx_mode);
}

bool NotBefore(const struct timespec& time, const struct timespec& since) {
  return time.tv_sec > since.tv_sec ||
         (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

}  // namespace

bool FileWatcher::Start(const WatchScope& scope, WatchListener& watchListener, std::string& error) {
  listener = &watchListener;
  storePath = scope.storePath;
  storeDevice = scope.storeDevice;
  storeInode = scope.storeInode;
  roots = scope.roots;
  if (!wakeup.Open(O_CLOEXEC | O_NONBLOCK)) {
    error = std::strerror(errno);
    return false;
  }
  // Notification marks only: the watch never holds up a process that writes.
  fanotify.Reset(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC));
  inotify.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.IsValid()) {
    error = std::string("cannot watch files: ") + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex);
  for (const std::string& root : roots) {
    AddTree(root, nullptr);
  }
  if (std::none_of(watches.begin(), watches.end(),
                   [](const auto& entry) { return entry.second.root; })) {
    error = "none of the folders could be watched";
    return false;
  }
  if (fanotify.IsValid() && marked.empty()) {
    // No mount could be marked after all: inotify sees every write instead.
    fanotify.Reset();
  }
  return true;
}

std::vector<std::string> FileWatcher::Roots() const {
  std::lock_guard lock(mutex);
  return roots;
}

bool FileWatcher::Watched(const std::string& path) const {
  if (AtOrBelow(path, storePath)) {
    return false;
  }
  const size_t slash = path.rfind('/');
  if (path.compare(slash + 1, std::strlen(Backup::Manager::kRestorePrefix),
                   Backup::Manager::kRestorePrefix) == 0) {
    return false;
  }
  std::lock_guard lock(mutex);
  return std::any_of(roots.begin(), roots.end(),
                     [&path](const std::string& root) { return Below(path, root); });
}

void FileWatcher::ReportIfRegular(const std::string& path, uint32_t processId) const {
  struct stat status {};
  if (Watched(path) && lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    listener->Changed(FileEvent{path, processId, status.st_ctim, 0, status.st_uid});
  }
}

void FileWatcher::TellCreated(const std::string& path) const {
  struct stat status {};
  if (Watched(path) && lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    listener->Created(path);
  }
}

// Decides whether to go into the folder at `path` and watches it if so; its
// mount in `mount`. Called with `mutex` held.
bool FileWatcher::EnterFolder(const std::string& path, uint64_t parentMount, uint64_t& mount) {
  const bool root = std::find(roots.begin(), roots.end(), path) != roots.end();
  struct statx status {};
  if (!FolderStatus(path, status)) {
    return false;  // gone meanwhile, or no folder
  }
  if (makedev(status.stx_dev_major, status.stx_dev_minor) == storeDevice &&
      status.stx_ino == storeInode) {
    return false;  // the store, however the tree reaches it
  }
  mount = status.stx_mnt_id;
  if (root || mount != parentMount) {
    if (!root && IsPseudoFileSystem(path)) {
      if (told.insert(path).second) {
        listener->Notice("skipping " + path + ": a pseudo file system", false);
      }
      return false;
    }
    // Another mount: fanotify sees its writes only with a mark of its own.
    if (fanotify.IsValid() && marked.count(mount) == 0 && unmarked.count(mount) == 0) {
      if (fanotify_mark(fanotify.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD,
                        path.c_str()) == 0) {
        marked.insert(mount);
      } else {
        unmarked.insert(mount);
      }
    }
  }
  uint32_t mask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
  if (!fanotify.IsValid() || unmarked.count(mount) != 0) {
    mask |= IN_CLOSE_WRITE;
  }
  if (root) {
    mask |= IN_MOVE_SELF | IN_DELETE_SELF;
  }
  const int watch = inotify_add_watch(inotify.Get(), path.c_str(), mask);
  if (watch < 0) {
    if (errno != ENOENT && told.insert(path).second) {
      const int cause = errno;
      listener->Notice("cannot watch " + path + ": " + std::strerror(cause) +
                           (cause == ENOSPC ? " (the limit fs.inotify.max_user_watches is reached)"
                                            : "") +
                           "; changes below it are missed",
                       true);
    }
    return false;
  }
  Directory& entry = watches[watch];
  entry.path = path;
  entry.root = entry.root || root;
  return true;
}

// Watches `directory` and every folder below it; with `found`, also collects
// the regular files there (a tree that appeared while running). Called with
// `mutex` held.
void FileWatcher::AddTree(const std::string& directory, std::vector<std::string>* found) {
  uint64_t parentMount = 0;
  struct statx parent {};
  if (FolderStatus(std::filesystem::path(directory).parent_path().string(), parent)) {
    parentMount = parent.stx_mnt_id;
  }
  std::vector<std::pair<std::string, uint64_t>> pending = {{directory, parentMount}};
  while (!pending.empty()) {
    // Named members rather than a structured binding: clang 14 cannot
    // capture a binding in the lambda below.
    const std::string current = pending.back().first;
    const uint64_t above = pending.back().second;
    pending.pop_back();
    uint64_t mount = 0;
    if (!EnterFolder(current, above, mount)) {
      continue;
    }
    std::error_code error;
    std::filesystem::directory_iterator entries(current, error);
    if (error) {
      if (error.value() != ENOENT && told.insert(current).second) {
        listener->Notice("cannot read " + current + ": " + error.message() +
                             "; changes below it are missed",
                         true);
      }
      continue;
    }
    for (const auto& entry : entries) {
      std::error_code kindError;
      if (entry.is_symlink(kindError)) {
        continue;
      }
      if (entry.is_directory(kindError)) {
        pending.emplace_back(entry.path().string(), mount);
      } else if (found != nullptr && entry.is_regular_file(kindError)) {
        found->push_back(entry.path().string());
      }
    }
  }
}

// Forgets the watches of `directory` and below (a folder moved out of a tree).
// Called with `mutex` held.
void FileWatcher::DropTree(const std::string& directory) {
  for (auto watch = watches.begin(); watch != watches.end();) {
    if (AtOrBelow(watch->second.path, directory) && !watch->second.root) {
      inotify_rm_watch(inotify.Get(), watch->first);
      watch = watches.erase(watch);
    } else {
      ++watch;
    }
  }
}

// A watched folder went away: stop watching it and say so. Called with
// `mutex` held.
void FileWatcher::LoseRoot(int watch, const char* why) {
  const auto found = watches.find(watch);
  if (found == watches.end() || !found->second.root) {
    return;
  }
  const std::string root = found->second.path;
  roots.erase(std::remove(roots.begin(), roots.end(), root), roots.end());
  for (auto entry = watches.begin(); entry != watches.end();) {
    const bool inOtherRoot =
        std::any_of(roots.begin(), roots.end(), [&entry](const std::string& other) {
          return AtOrBelow(entry->second.path, other);
        });
    if (AtOrBelow(entry->second.path, root) && !inOtherRoot) {
      inotify_rm_watch(inotify.Get(), entry->first);
      entry = watches.erase(entry);
    } else {
      ++entry;
    }
  }
  std::string rest;
  for (const std::string& other : roots) {
    rest += (rest.empty() ? "" : ", ") + other;
  }
  listener->Notice("lost the watched folder " + root + ": it was " + why + "; " +
                       (rest.empty() ? std::string("no folder is left to watch")
                                     : "still watching " + rest),
                   true);
}

bool FileWatcher::Run() {
  for (;;) {
    pollfd waits[3] = {{wakeup.read.Get(), POLLIN, 0},
                       {inotify.Get(), POLLIN, 0},
                       {fanotify.Get(), POLLIN, 0}};
    const nfds_t count = fanotify.IsValid() ? 3 : 2;
    if (poll(waits, count, kDrainIntervalMs) < 0 && errno != EINTR) {
      return true;
    }
    if (waits[0].revents != 0) {
      return true;
    }
    // Every change completed before this point is in the kernel's queues now;
    // once both are read empty, it has been passed on.
    timespec point{};
    clock_gettime(CLOCK_REALTIME, &point);
    // A file written is told after every notice inotify had queued by then:
    // its creation, or the rename that made room for it, comes before its
    // backup.
    std::vector<std::pair<std::string, uint32_t>> written;
    if (fanotify.IsValid()) {
      ReadFanotify(written);
    }
    ReadInotify();
    for (const auto& [path, processId] : written) {
      ReportIfRegular(path, processId);
    }
    listener->Drained(point);
    std::lock_guard lock(mutex);
    if (roots.empty()) {
      return false;
    }
  }
}

void FileWatcher::Stop() {
  const char stop = 1;
  if (wakeup.write.IsValid() && write(wakeup.write.Get(), &stop, 1) < 0) {
    // Already woken.
  }
}

void FileWatcher::Scan(const timespec& since, const std::function<void(const FileEvent&)>& report,
                       ScanCounts& counts, const std::atomic<bool>& cancel,
                       const std::function<void()>& tick) {
  std::vector<std::pair<std::string, uint64_t>> pending;
  {
    std::lock_guard lock(mutex);
    for (const std::string& root : roots) {
      pending.emplace_back(root, 0);
    }
  }
  while (!pending.empty() && !cancel.load()) {
    // Named members rather than a structured binding: clang 14 cannot
    // capture a binding in the lambda below.
    const std::string current = pending.back().first;
    const uint64_t above = pending.back().second;
    pending.pop_back();
    uint64_t mount = 0;
    {
      std::lock_guard lock(mutex);
      if (std::none_of(roots.begin(), roots.end(),
                       [&current](const std::string& root) { return AtOrBelow(current, root); })) {
        continue;  // its watched folder was lost meanwhile
      }
      // A folder made while notices were lost is watched from now on.
      if (!EnterFolder(current, above, mount)) {
        continue;
      }
    }
    ++counts.folders;
    std::error_code error;
    std::filesystem::directory_iterator entries(current, error);
    if (error) {
      continue;
    }
    for (const auto& entry : entries) {
      const std::string path = entry.path().string();
      struct stat status {};
      if (lstat(path.c_str(), &status) != 0) {
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        pending.emplace_back(path, mount);
      } else if (S_ISREG(status.st_mode)) {
        ++counts.files;
        if (NotBefore(status.st_ctim, since) && Watched(path)) {
          report(FileEvent{path, 0, status.st_ctim, 0, status.st_uid});
        }
      }
    }
    tick();
  }
}

void FileWatcher::ReadFanotify(std::vector<std::pair<std::string, uint32_t>>& written) {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    const ssize_t length = read(fanotify.Get(), buffer, sizeof buffer);
    if (length <= 0) {
      return;
    }
    for (size_t offset = 0;
         offset + sizeof(fanotify_event_metadata) <= static_cast<size_t>(length);) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer + offset, sizeof event);
      if (event.event_len < sizeof event) {
        return;
      }
      offset += event.event_len;
      if (event.vers != FANOTIFY_METADATA_VERSION) {
        continue;
      }
      if ((event.mask & FAN_Q_OVERFLOW) != 0) {
        listener->Overflowed();
      }
      const Tarnel::Posix::Descriptor file(event.fd);
      if (!file.IsValid()) {
        continue;
      }
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.Get());
      char target[PATH_MAX];
      const ssize_t size = readlink(link, target, sizeof target - 1);
      if (size > 0) {
        written.emplace_back(std::string(target, static_cast<size_t>(size)),
                             static_cast<uint32_t>(event.pid));
      }
    }
  }
}

void FileWatcher::ReadInotify() {
  alignas(inotify_event) char buffer[16384];
  std::optional<Departure> away;
  // A move away that no arrival followed left the trees.
  const auto left = [this, &away] {
    if (away.has_value() && away->watched) {
      listener->Removed(away->path, away->folder);
    }
    away.reset();
  };
  for (;;) {
    const ssize_t length = read(inotify.Get(), buffer, sizeof buffer);
    if (length <= 0) {
      break;
    }
    for (size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<size_t>(length);) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += sizeof(inotify_event) + event.len;
      if (away.has_value() && ((event.mask & IN_MOVED_TO) == 0 || event.cookie != away->cookie)) {
        left();
      }
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        listener->Overflowed();
        continue;
      }
      std::string path;
      bool folder = false;
      std::vector<std::string> found;
      {
        std::lock_guard lock(mutex);
        if ((event.mask & IN_MOVE_SELF) != 0) {
          LoseRoot(event.wd, "renamed away");
          continue;
        }
        if ((event.mask & IN_DELETE_SELF) != 0) {
          LoseRoot(event.wd, "deleted");
          continue;
        }
        if ((event.mask & IN_UNMOUNT) != 0) {
          LoseRoot(event.wd, "unmounted");
          continue;
        }
        if ((event.mask & IN_IGNORED) != 0) {
          watches.erase(event.wd);
          continue;
        }
        const auto directory = watches.find(event.wd);
        if (directory == watches.end() || event.len == 0) {
          continue;
        }
        path = directory->second.path + "/" + std::string(name);
        folder = (event.mask & IN_ISDIR) != 0;
        if (folder) {
          if ((event.mask & IN_MOVED_FROM) != 0) {
            DropTree(path);
          } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            AddTree(path, &found);
          }
        }
      }
      const bool watched = Watched(path);
      if ((event.mask & IN_MOVED_FROM) != 0) {
        // The kernel queues a rename's arrival right after its departure.
        away = Departure{event.cookie, path, folder, watched};
        continue;
      }
      if ((event.mask & IN_DELETE) != 0 && watched) {
        listener->Removed(path, folder);
      }
      bool renamed = false;
      if ((event.mask & IN_MOVED_TO) != 0 && away.has_value()) {
        renamed = away->watched && watched;
        if (renamed) {
          listener->Renamed(away->path, path, folder);
        } else if (away->watched) {
          listener->Removed(away->path, away->folder);
        }
        away.reset();
      }
      // What was made here, or came from outside the trees, is new to them.
      const bool created = !renamed && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      if (!folder && created) {
        TellCreated(path);
      }
      if (!folder && (event.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) {
        ReportIfRegular(path, 0);
      }
      for (const std::string& file : found) {
        if (created) {
          TellCreated(file);
        }
        ReportIfRegular(file, 0);
      }
    }
  }
  left();
}

}  // namespace Vorn::HostTool

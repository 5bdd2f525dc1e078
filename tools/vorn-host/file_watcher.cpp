#include "tools/vorn-host/file_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Vorn::HostTool {

namespace {

constexpr const char* kPartialPrefix = ".vorn-restore-";

// The character after the prefix must be a slash, so "/a/bc" is not below "/a/b"; a directory that
// ends in a slash, such as "/", needs no second one. A path is not below itself, and `directory`
// must not be empty.
bool Below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory.back() == '/' || path[directory.size()] == '/');
}

}  // namespace

FileWatcher::~FileWatcher() {
  for (int descriptor : {fanotify, inotify, wakeup[0], wakeup[1]}) {
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
}

bool FileWatcher::Start(const std::vector<std::string>& directories,
                        const std::vector<std::string>& ignoredPrefixes, std::string& error) {
  roots = directories;
  ignored = ignoredPrefixes;
  if (pipe2(wakeup, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return false;
  }
  fanotify = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fanotify >= 0) {
    for (const std::string& directory : roots) {
      if (fanotify_mark(fanotify, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD,
                        directory.c_str()) != 0) {
        // Not allowed after all (a mount we may not mark): fall back entirely.
        close(fanotify);
        fanotify = -1;
        break;
      }
    }
  }
  inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) {
    error = std::string("cannot watch files: ") + std::strerror(errno);
    return false;
  }
  for (const std::string& directory : roots) {
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      error = directory + " is no directory";
      return false;
    }
    AddTree(directory, nullptr);
  }
  return true;
}

bool FileWatcher::Watched(const std::string& path) const {
  for (const std::string& prefix : ignored) {
    if (path == prefix || Below(path, prefix)) {
      return false;
    }
  }
  const size_t slash = path.rfind('/');
  if (path.compare(slash + 1, std::strlen(kPartialPrefix), kPartialPrefix) == 0) {
    return false;
  }
  for (const std::string& root : roots) {
    if (Below(path, root)) {
      return true;
    }
  }
  return false;
}

void FileWatcher::ReportIfRegular(const std::string& path, uint32_t processId,
                                  const std::function<void(FileEvent)>& sink) const {
  struct stat status {};
  if (Watched(path) && lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    sink(FileEvent{path, processId});
  }
}

// Watches `directory` and every directory below it; with `report`, also
// reports the regular files found there (a tree that appeared while running).
void FileWatcher::AddTree(const std::string& directory,
                          const std::function<void(FileEvent)>* report) {
  uint32_t mask = IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
  if (fanotify < 0) {
    mask |= IN_CLOSE_WRITE;
  }
  std::vector<std::string> pending = {directory};
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    const int watch = inotify_add_watch(inotify, current.c_str(), mask);
    if (watch >= 0) {
      watches[watch] = current;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(current, error)) {
      std::error_code kindError;
      if (entry.is_symlink(kindError)) {
        continue;
      }
      if (entry.is_directory(kindError)) {
        pending.push_back(entry.path().string());
      } else if (report != nullptr && entry.is_regular_file(kindError)) {
        ReportIfRegular(entry.path().string(), 0, *report);
      }
    }
  }
}

void FileWatcher::Run(const std::function<void(FileEvent)>& sink) {
  for (;;) {
    pollfd waits[3] = {{wakeup[0], POLLIN, 0}, {inotify, POLLIN, 0}, {fanotify, POLLIN, 0}};
    const nfds_t count = fanotify >= 0 ? 3 : 2;
    if (poll(waits, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[0].revents != 0) {
      return;
    }
    if (waits[1].revents != 0) {
      ReadInotify(sink);
    }
    if (count == 3 && waits[2].revents != 0) {
      ReadFanotify(sink);
    }
  }
}

void FileWatcher::Stop() {
  const char stop = 1;
  if (wakeup[1] >= 0 && write(wakeup[1], &stop, 1) < 0) {
    // Already woken.
  }
}

void FileWatcher::ReadFanotify(const std::function<void(FileEvent)>& sink) {
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    const ssize_t length = read(fanotify, buffer, sizeof buffer);
    if (length <= 0) {
      return;
    }
    for (size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= static_cast<size_t>(length);) {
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
        std::fprintf(stderr, "vorn-host: too many changes at once; some were missed\n");
      }
      if (event.fd < 0) {
        continue;
      }
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", event.fd);
      char target[4096];
      const ssize_t size = readlink(link, target, sizeof target - 1);
      close(event.fd);
      if (size > 0) {
        ReportIfRegular(std::string(target, static_cast<size_t>(size)),
                        static_cast<uint32_t>(event.pid), sink);
      }
    }
  }
}

void FileWatcher::ReadInotify(const std::function<void(FileEvent)>& sink) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = read(inotify, buffer, sizeof buffer);
    if (length <= 0) {
      return;
    }
    for (size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<size_t>(length);) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += sizeof(inotify_event) + event.len;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        std::fprintf(stderr, "vorn-host: too many changes at once; some were missed\n");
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
      const std::string path = directory->second + "/" + std::string(name);
      if ((event.mask & IN_ISDIR) != 0) {
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          AddTree(path, &sink);
        }
      } else if ((event.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) {
        ReportIfRegular(path, 0, sink);
      }
    }
  }
}

}  // namespace Vorn::HostTool

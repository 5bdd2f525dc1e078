#include "tools/vorn-host/store/store_owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/handles/posix.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/store/kept_settings.h"
#include "tools/vorn-host/store/store_lock.h"
#include "tools/vorn-host/store/watch_state.h"

namespace Vorn::HostTool {

namespace {

// Set-user-id counts as well: then the store must be the effective user's,
// whom the process acts as, not the user who started it.
bool RunsPrivileged() { return geteuid() == 0 || geteuid() != getuid(); }

// The name of the user `user`, or its number where it has none.
std::string UserName(uid_t user) {
  passwd entry{};
  passwd* found = nullptr;
  char room[1024];
  if (getpwuid_r(user, &entry, room, sizeof room, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(user);
}

// One file of the store as the check names it.
struct Part {
  const char* what;  // "the store folder", ...
  std::string path;
  bool folder;
};

// Why `part`, of the user `owner`, is refused; `link`: the part is a link.
std::string NotOwned(const Part& part, uid_t owner, bool link = false) {
  const std::string user = UserName(geteuid());
  return "refused: " + std::string(part.what) + " " + part.path + " belongs to " + UserName(owner) +
         ", not to " + user +
         ", who runs vorn-host: its owner could answer or change what vorn-host reads there. "
         "Give it to " +
         user + " (chown " + (link ? "-h " : "") + user + " " + part.path +
         ") or choose a store of " + user + "'s own";
}

// Opens `name` in the folder `at` (AT_FDCWD for the store folder itself, named
// by its path) without following a link and checks what was opened. Sets
// `missing` when nothing stands there, which passes; `opened` keeps the
// descriptor of a folder that passed.
bool CheckPart(int at, const char* name, const Part& part, Tarnel::Posix::Descriptor& opened,
               bool& missing, std::string& error) {
  // Non-blocking, so that a pipe put in the place of a file is no hang.
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (part.folder ? O_DIRECTORY : 0);
  opened.Reset(openat(at, name, flags));
  const int reason = errno;
  missing = !opened.IsValid() && reason == ENOENT;
  if (missing) {
    return true;
  }
  const std::string kind = part.folder ? "folder" : "file";
  const std::string user = UserName(geteuid());
  if (!opened.IsValid()) {
    struct stat status {};
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISLNK(status.st_mode) || reason == ENOTDIR)) {
      error = "refused: " + std::string(part.what) + " " + part.path + " is " +
              (S_ISLNK(status.st_mode) ? "a symbolic link" : "no " + kind) +
              ", which vorn-host run as " + user + " does not take in a store: put the " + kind +
              " itself in its place";
      return false;
    }
    error =
        "cannot open " + std::string(part.what) + " " + part.path + ": " + std::strerror(reason);
    return false;
  }
  struct stat status {};
  if (fstat(opened.Get(), &status) != 0) {
    error =
        "cannot look at " + std::string(part.what) + " " + part.path + ": " + std::strerror(errno);
    return false;
  }
  if (part.folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    error = "refused: " + std::string(part.what) + " " + part.path + " is no " + kind +
            ": put the " + kind + " itself in its place";
    return false;
  }
  if (status.st_uid != geteuid()) {
    error = NotOwned(part, status.st_uid);
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    error = "refused: " + std::string(part.what) + " " + part.path +
            " may be written by other users than " + user + " (mode " + mode +
            "): make it private (chmod go-w " + part.path + ")";
    return false;
  }
  return true;
}

}  // namespace

bool StoreIsOwn(const std::string& storeDirectory, std::string& error) {
  if (!RunsPrivileged()) {
    return true;
  }
  // A link at the store's path is taken when it is the effective user's own,
  // which no other user can then point elsewhere, and when it leads straight
  // to the folder; that folder is checked as the store folder.
  std::string folderPath = storeDirectory;
  struct stat link {};
  if (lstat(storeDirectory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (link.st_uid != geteuid()) {
      error =
          NotOwned(Part{"the link to the store folder", storeDirectory, false}, link.st_uid, true);
      return false;
    }
    std::error_code unread;
    const std::filesystem::path target = std::filesystem::read_symlink(storeDirectory, unread);
    if (unread) {
      error =
          "cannot read the link to the store folder " + storeDirectory + ": " + unread.message();
      return false;
    }
    folderPath = PathText((FsPath(storeDirectory).parent_path() / target).lexically_normal());
  }
  Tarnel::Posix::Descriptor store;
  bool missing = false;
  const Part folder{"the store folder", folderPath, true};
  if (!CheckPart(AT_FDCWD, folderPath.c_str(), folder, store, missing, error)) {
    return false;
  }
  if (missing) {
    return true;  // nothing there to be another user's
  }
  const Part inside[] = {
      {"the backup folder", storeDirectory + "/backup", true},
      {"the store's lock", StoreLock::LockPath(storeDirectory), false},
      {"the store's settings", StoredSettingsPath(storeDirectory), false},
      {"the watch's state", WatchStatePath(storeDirectory), false},
      // Whoever may write the history decides what a restore at a time puts
      // back.
      {"the store's catalogue", Catalogue::PathIn(storeDirectory), false},
      {"the catalogue's log", Catalogue::PathIn(storeDirectory) + "-wal", false},
      {"the catalogue's index", Catalogue::PathIn(storeDirectory) + "-shm", false},
  };
  for (const Part& part : inside) {
    const std::string name = PathText(FsPath(part.path).filename());
    Tarnel::Posix::Descriptor opened;
    if (!CheckPart(store.Get(), name.c_str(), part, opened, missing, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace Vorn::HostTool

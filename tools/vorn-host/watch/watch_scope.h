#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vorn::HostTool {

// Whether `path` lies below the folder `directory` (both absolute, without
// "." or ".." components): a prefix that ends at a separator, never a folder
// whose name merely begins the same ("/data" is not above "/database").
inline bool Below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         (directory.back() == '/' || path[directory.size()] == '/');
}

inline bool AtOrBelow(const std::string& path, const std::string& directory) {
  return path == directory || Below(path, directory);
}

// What a watch protects, resolved once when it starts and shared by both
// engines: the kernel names every file by its real path, so a folder given
// through a link must be compared as the folder it leads to.
struct WatchScope {
  std::vector<std::string> roots;  // the watched folders' real paths, each once
  std::string storePath;           // the store's real path: never watched
  dev_t storeDevice = 0;           // and its identity, wherever a tree reaches it
  ino_t storeInode = 0;

  // Whether the file at the real path `path` is one to protect: below a root
  // and not in the store.
  bool Covers(const std::string& path) const;
};

// Resolves `directories` and the store `store` into `scope`. False with
// `error` when a folder is no directory, is the store or lies inside it, or
// is a pseudo file system; and, for a privileged watch, when a folder is
// reached through a symbolic link that another user owns, which would let
// that user point the watch, and the store it writes, anywhere.
bool ResolveWatchScope(const std::vector<std::string>& directories, const std::string& store,
                       WatchScope& scope, std::string& error);

// File systems that hold no user files, only views of the kernel (/proc,
// /sys, /dev and their like): watching them costs watches and finds nothing
// worth keeping.
bool IsPseudoFileSystem(const std::string& path);

}  // namespace Vorn::HostTool

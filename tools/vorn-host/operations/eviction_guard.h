#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// Keeps the module from evicting a version that a restore to some moment of
// the keep window needs: the content a file has now, and every content it had
// at some time in the last `keepWindow`. The module evicts the oldest backups,
// whatever they are, when a new one does not fit its limits; so the host
// looks ahead: it keeps a model of the module's index (the contents it holds,
// oldest first, with their sizes) and of until when each content was some
// path's content, and feeds no backup whose admission would evict one that
// the window needs. A flood of new files then costs new backups, never the
// versions a restore needs. Thread-safe.
class EvictionGuard {
 public:
  // `keepWindow` in nanoseconds.
  EvictionGuard(const StoreLimits& limits, Catalogue& catalogue, int64_t keepWindow);
  EvictionGuard(const EvictionGuard&) = delete;
  EvictionGuard& operator=(const EvictionGuard&) = delete;

  // Whether a new content of `size` bytes, to be the content of `path` (a
  // file that `owner` owns), may be admitted. False with the path of a
  // version it would evict that the window needs, and its owner, in `victim`
  // and `victimOwner`. Learns the module's index first when it has no model
  // of it (at first, and after Lost), from its list on the calling thread.
  bool Admits(ModuleSession& session, const std::string& backupDirectory, const std::string& path,
              uint32_t owner, uint64_t size, std::string& victim, uint32_t& victimOwner);

  // A backup the module evicted to make room for a new one.
  struct Evicted {
    std::string digest;
    std::string path;  // the file it was a version of
  };

  // The module admitted `digest` (`size` bytes), the content of `path`, a
  // file of `owner`'s, from now on; the backups the module evicted for it,
  // oldest first, as the model tells them.
  std::vector<Evicted> Admitted(const std::string& digest, uint64_t size, const std::string& path,
                                uint32_t owner);
  // `path` is gone from the folders since `time`: its content is needed only
  // for restores to before then.
  void Removed(const std::string& path, int64_t time);
  // The store changed in a way the model cannot follow (a content stored
  // under a digest the host could not tell, a prune): it is learnt again.
  void Lost();

  // How full the store is, as the model tells it, and how much of it a prune
  // would free now. All zero when there is no model yet.
  struct Room {
    uint64_t backups = 0;
    uint64_t bytes = 0;
    uint64_t prunableBackups = 0;
    uint64_t prunableBytes = 0;
  };
  Room Fill() const;

 private:
  struct Held {
    std::string digest;
    uint64_t size;
    std::string path;
  };
  struct Current {
    std::string digest;
    uint32_t owner;
  };

  bool Learn(ModuleSession& session, const std::string& backupDirectory);
  // Whether a restore to some moment of the window may need `digest`, when
  // `replaced` (a path whose content is about to change, or empty) has it no
  // longer from now on.
  bool Needed(const std::string& digest, const std::string& replaced, int64_t now) const;
  void Supersede(const std::string& path, int64_t time);
  std::vector<Evicted> Evict();

  const StoreLimits limits;
  Catalogue& catalogue;
  const int64_t keepWindow;
  mutable std::mutex mutex;  // guards what follows
  bool known = false;
  std::deque<Held> index;                           // the module's, oldest first
  std::map<std::string, uint64_t> held;             // the digests in `index`, with their sizes
  uint64_t total = 0;                               // of the sizes in `index`
  std::map<std::string, Current> current;           // path -> its content now
  std::multimap<std::string, std::string> holders;  // digest -> the paths that have it now
  std::map<std::string, int64_t> ended;             // digest -> when a path last gave it up
};

}  // namespace Vorn::HostTool

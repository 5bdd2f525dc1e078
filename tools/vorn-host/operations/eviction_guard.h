#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/operations/version_needs.h"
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
  // and `victimOwner` (kUnknownOwner for a version no file has now). Learns the module's index first when it has no model
  // of it (at first, and after Lost), from its list on the calling thread.
  // True reserves the room until Admitted or Released: backups of several
  // threads at once never find the same room.
  static constexpr uint32_t kUnknownOwner = UINT32_MAX;
  bool Admits(ModuleSession& session, const std::string& backupDirectory, const std::string& path,
              uint64_t size, std::string& victim, uint32_t& victimOwner);

  // A backup the module evicted to make room for a new one.
  struct Evicted {
    std::string digest;
    std::string path;  // the file it was a version of
    uint64_t size = 0;
  };

  // The module admitted `digest` (`size` bytes), the content of `path`, a
  // file of `owner`'s, from now on; the backups the module evicted for it,
  // oldest first, as the model tells them.
  // `reserved`: Admits reserved its room, which this releases.
  std::vector<Evicted> Admitted(const std::string& digest, uint64_t size, const std::string& path,
                                uint32_t owner, bool reserved);
  // The room Admits reserved for a backup of `size` bytes that was not
  // admitted after all.
  void Released(uint64_t size);
  // `path` is gone from the folders since `time`: its content is needed only
  // for restores to before then.
  void Removed(const std::string& path, int64_t time);
  // What `rows` (other than backups) tell of the files: a path gone, or a
  // content carried to a new path by a rename.
  void Recorded(const std::vector<CatalogueRow>& rows);
  // The store changed in a way the model cannot follow (a content stored
  // under a digest the host could not tell, a prune): it is learnt again.
  void Lost();

  // Whether the store nears its limits (nine tenths of either), as the model
  // tells it; false when there is no model yet.
  bool NearsLimits() const;

  // The backups a prune may remove now, oldest first: contents no restore
  // to a moment of the window needs. With `downTo`, only as many as take
  // the store down to those limits. Only while the module is closed, so
  // that no backup changes what they are meanwhile.
  std::vector<Evicted> Prunable(const StoreLimits* downTo) const;

 private:
  struct Held {
    std::string digest;
    uint64_t size;
    std::string path;
  };
  // Fetches the module's list without the lock held, since the module may be
  // paused for a prune, which asks the guard what to remove.
  bool Learn(ModuleSession& session, const std::string& backupDirectory,
             std::unique_lock<std::mutex>& lock);
  std::vector<Evicted> Evict();
  // Whether the content fits without evicting what the window needs; with
  // `counted`, beside the room reserved for backups under way.
  bool Fits(const std::string& path, uint64_t size, bool counted, std::string& victim,
            uint32_t& victimOwner) const;

  const StoreLimits limits;
  Catalogue& catalogue;
  mutable std::mutex mutex;         // guards what follows
  std::condition_variable settled;  // a reservation ended, or the model went
  bool known = false;
  uint64_t generation = 0;     // of Lost calls
  uint64_t reservedCount = 0;  // room Admits gave backups still under way
  uint64_t reservedBytes = 0;
  std::deque<Held> index;                // the module's, oldest first
  std::map<std::string, uint64_t> held;  // the digests in `index`, with their sizes
  uint64_t total = 0;                    // of the sizes in `index`
  VersionNeeds needs;
};

}  // namespace Vorn::HostTool

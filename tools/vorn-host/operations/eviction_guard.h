#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// Keeps one owner's new files from pushing another owner's newest versions
// out of the store. The module evicts the oldest backups, whoever's they are,
// when a new one does not fit its limits; so the host looks ahead: it keeps a
// model of the module's index (the contents it holds, oldest first, with
// their sizes) and of which path each held content is the newest version of,
// and whose file that is, and feeds no backup whose admission would evict the
// newest version of another owner's file. Thread-safe.
class EvictionGuard {
 public:
  EvictionGuard(const StoreLimits& limits, Catalogue& catalogue);
  EvictionGuard(const EvictionGuard&) = delete;
  EvictionGuard& operator=(const EvictionGuard&) = delete;

  // Whether a new content of `size` bytes, of a file that `owner` owns, may
  // be admitted. False with the path of the newest version it would evict,
  // and its owner, in `victim` and `victimOwner`. Learns the module's index
  // first when it has no model of it (at first, and after Lost), from its
  // list on the calling thread.
  bool Admits(ModuleSession& session, const std::string& backupDirectory, uint32_t owner,
              uint64_t size, std::string& victim, uint32_t& victimOwner);

  // A backup the module evicted to make room for a new one.
  struct Evicted {
    std::string digest;
    std::string path;  // the file it was a version of
  };

  // The module admitted `digest` (`size` bytes), now the newest version of
  // `path`, a file of `owner`'s; the backups the module evicted for it, oldest
  // first, as the model tells them.
  std::vector<Evicted> Admitted(const std::string& digest, uint64_t size, const std::string& path,
                                uint32_t owner);
  // The store changed in a way the model cannot follow (a content stored
  // under a digest the host could not tell): it is learnt again.
  void Lost();

 private:
  struct Held {
    std::string digest;
    uint64_t size;
    std::string path;
  };
  struct Newest {
    std::string digest;
    uint32_t owner;
  };

  bool Learn(ModuleSession& session, const std::string& backupDirectory);
  std::vector<Evicted> Evict();

  const StoreLimits limits;
  Catalogue& catalogue;
  std::mutex mutex;  // guards what follows
  bool known = false;
  std::deque<Held> index;                            // the module's, oldest first
  std::map<std::string, uint64_t> held;              // the digests in `index`, with their sizes
  uint64_t total = 0;                                // of the sizes in `index`
  std::map<std::string, Newest> newest;              // path -> its newest version
  std::multimap<std::string, std::string> newestOf;  // digest -> the paths it is newest of
};

}  // namespace Vorn::HostTool

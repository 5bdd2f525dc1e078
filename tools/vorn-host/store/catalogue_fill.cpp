/*
 * Locates the store's catalogue and fills it from the backup containers. The fill walks the
 * containers in load order, turns those the catalogue doesn't name into rows, and gathers them all
 * before one Add, so a failed write keeps none of them.
 */
#include <limits>

#include "backup/load_plan.h"
#include "backup/manager.h"
#include "backup/paths.h"
#include "host/tarnel/path.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

std::string Catalogue::PathIn(const std::string& storeDirectory) {
  return Backup::JoinPath(storeDirectory, "catalogue.db");
}

bool Catalogue::Exists(const std::string& storeDirectory) {
  return !PathMissing(PathIn(storeDirectory));
}

bool RecordContainers(Catalogue& catalogue, const std::string& backupDirectory, size_t& added,
                      std::string& error) {
  added = 0;
  std::vector<CatalogueRow> rows;
  // Oldest first, as the load reads them: the rows keep the backups' order.
  for (const std::string& path : Backup::Manager::LoadOrder(backupDirectory)) {
    const char* name = Tarnel::OS::Path::GetFileName(path.c_str());
    // Asked before the container is read, so a content already named costs no read and a second
    // run adds no row for it.
    if (name == nullptr || !Backup::Manager::IsDigestText(name) || catalogue.Names(name)) {
      continue;
    }
    const Backup::LoadCandidate container =
        Backup::ReadCandidate(path, std::numeric_limits<uint64_t>::max());
    FileStamp stamp;
    if (!container.sound || !ReadFileStamp(path, stamp)) {
      continue;  // the next load deals with it; there is no content to name
    }
    // Mode, modified time and writer stay at their defaults, which stand for "not known".
    CatalogueRow row;
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    row.time = stamp.modifiedSeconds * 1000000000 + stamp.modifiedNanoseconds;
    row.change = FileChange::kBackedUp;
    row.path = container.record.originalPath;
    row.digest = container.record.sha256;
    row.size = container.record.size;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    return true;
  }
  if (!catalogue.Add(rows, error)) {
    return false;
  }
  // Set only after the write succeeded; on failure the caller sees 0.
  added = rows.size();
  return true;
}

}  // namespace Vorn::HostTool

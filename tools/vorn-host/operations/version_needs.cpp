/*
 * Tells whether a content digest may still be needed, from two maps of the present state and one
 * of past ends. Learn rebuilds all three from the catalogue, then Took and Left keep them in step,
 * Took retiring a path's old content through Left. Needed changes nothing: `replaced` stands for a
 * change not yet recorded.
 */
#include "tools/vorn-host/operations/version_needs.h"

#include <algorithm>

namespace Vorn::HostTool {

void VersionNeeds::Learn(const Catalogue& catalogue) {
  current.clear();
  holders.clear();
  for (const CatalogueRow& row : catalogue.Newest()) {
    current[row.path] = Current{row.digest, row.owner};
    holders.emplace(row.digest, row.path);
  }
  // A content a path has now ends later than any time it ended before.
  ended.clear();
  for (const auto& [digest, end] : catalogue.ContentEnds()) {
    if (end != Catalogue::kStillCurrent) {
      ended[digest] = end;
    }
  }
}

bool VersionNeeds::Needed(const std::string& digest, const std::string& replaced,
                          int64_t now) const {
  int64_t until = INT64_MIN;  // the last time a path had it
  const auto [first, last] = holders.equal_range(digest);
  for (auto holder = first; holder != last; ++holder) {
    if (holder->second != replaced) {
      return true;  // a path has it now, and keeps it
    }
    // Only `replaced` has it here, so it counts as given up at `now`.
    until = now;
  }
  const auto end = ended.find(digest);
  if (end != ended.end()) {
    until = std::max(until, end->second);
  }
  // The bound is strict: with a window of 100 and `now` 1000, an end at 901 is needed, one at 900
  // is not.
  return until != INT64_MIN && until > now - keepWindow;
}

void VersionNeeds::Left(const std::string& path, int64_t time) {
  const auto old = current.find(path);
  if (old == current.end()) {
    return;
  }
  const auto [first, last] = holders.equal_range(old->second.digest);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == path) {
      holders.erase(entry);
      break;
    }
  }
  // An earlier `time` never moves a recorded end back.
  int64_t& end = ended.try_emplace(old->second.digest, time).first->second;
  end = std::max(end, time);
  current.erase(old);
}

void VersionNeeds::Took(const std::string& path, const std::string& digest, uint32_t owner,
                        int64_t time) {
  const auto old = current.find(path);
  if (old != current.end() && old->second.digest == digest) {
    return;
  }
  // Must come before the overwrite, since Left reads the old digest from `current`.
  Left(path, time);
  current[path] = Current{digest, owner};
  holders.emplace(digest, path);
}

void VersionNeeds::Forget(const std::string& digest) {
  const auto [first, last] = holders.equal_range(digest);
  // `holders` names the paths to drop, so its entries go only after this loop.
  for (auto entry = first; entry != last; ++entry) {
    current.erase(entry->second);
  }
  holders.erase(digest);
  ended.erase(digest);
}

bool VersionNeeds::HolderOf(const std::string& digest, std::string& path, uint32_t& owner) const {
  const auto holder = holders.find(digest);
  if (holder == holders.end()) {
    return false;
  }
  path = holder->second;
  owner = current.at(path).owner;
  return true;
}

}  // namespace Vorn::HostTool

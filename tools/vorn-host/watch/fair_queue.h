#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace Vorn::HostTool {

// Work waiting for the host's threads, served fairly among the owners of the
// files it is for: each owner has a queue of its own, and the owners with
// work are served in turn, one item each. So one user's flood of files never
// holds up another's backup for longer than one item a user ahead of it.
// Not thread-safe: its user's lock guards it.
template <typename Item>
class FairQueue {
 public:
  void Push(uint32_t owner, const Item& item) {
    std::deque<Item>& queue = queues[owner];
    if (queue.empty()) {
      turns.push_back(owner);
    }
    queue.push_back(item);
    ++count;
  }

  // The next item, taken from the owner whose turn it is; false when empty.
  bool Pop(Item& item) {
    if (turns.empty()) {
      return false;
    }
    const uint32_t owner = turns.front();
    turns.pop_front();
    std::deque<Item>& queue = queues[owner];
    item = queue.front();
    queue.pop_front();
    --count;
    if (queue.empty()) {
      queues.erase(owner);
    } else {
      turns.push_back(owner);  // its next item waits for the others' turns
    }
    return true;
  }

  // Takes out every item equal to `item`, whoever's it is.
  void Erase(const Item& item) {
    for (auto entry = queues.begin(); entry != queues.end();) {
      std::deque<Item>& queue = entry->second;
      for (auto found = queue.begin(); found != queue.end();) {
        if (*found == item) {
          found = queue.erase(found);
          --count;
        } else {
          ++found;
        }
      }
      if (queue.empty()) {
        std::erase(turns, entry->first);
        entry = queues.erase(entry);
      } else {
        ++entry;
      }
    }
  }

  // Every item, in no particular order, and then none.
  std::vector<Item> TakeAll() {
    std::vector<Item> all;
    for (auto& [owner, queue] : queues) {
      all.insert(all.end(), queue.begin(), queue.end());
    }
    queues.clear();
    turns.clear();
    count = 0;
    return all;
  }

  bool Empty() const { return count == 0; }
  size_t Size() const { return count; }

 private:
  std::map<uint32_t, std::deque<Item>> queues;  // by owner; no empty queue is kept
  std::deque<uint32_t> turns;                   // owners with work, in the order they are served
  size_t count = 0;
};

}  // namespace Vorn::HostTool

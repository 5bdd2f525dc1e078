#include "host/tarnel/tree_container.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace Tarnel::Utils {

namespace {

// The container holds the checked text; the tree is made from it where it is
// read. Checking a text costs a fraction of building the tree from it (no
// value, member or string is allocated), and the module's report is often
// handed on and read once, or not at all.
struct Tree {
  bool ordered;  // members in the order of the text; sorted by key otherwise
  std::string text;
};

Tree* AsTree(void* tree) { return static_cast<Tree*>(tree); }

}  // namespace

TreeContainer::TreeContainer() : tree(nullptr) {}

TreeContainer::~TreeContainer() { delete AsTree(tree); }

bool TreeContainer::CreateFromJsonString(const char* json, int64_t length, bool /*strict*/,
                                         bool ordered) {
  delete AsTree(tree);
  tree = nullptr;
  if (json == nullptr || length < -1) {
    return false;
  }
  try {
    const size_t size = length == -1 ? std::strlen(json) : static_cast<size_t>(length);
    // One complete value in valid UTF-8 with nothing after it; accept raises
    // nothing for a text it refuses.
    if (!nlohmann::json::accept(json, json + size)) {
      return false;
    }
    tree = new Tree{ordered, std::string(json, size)};
    return true;
  } catch (...) {
    return false;
  }
}

bool TreeContainer::HasTree() const { return tree != nullptr; }

bool TreeContainer::ToJsonString(String& out) const {
  if (tree == nullptr) {
    return false;
  }
  try {
    const Tree& held = *AsTree(tree);
    const char* begin = held.text.data();
    const char* end = begin + held.text.size();
    const std::string text = held.ordered ? nlohmann::ordered_json::parse(begin, end).dump()
                                          : nlohmann::json::parse(begin, end).dump();
    return text.size() < UINT32_MAX && out.Assign(text.data(), static_cast<uint32_t>(text.size()));
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::Utils

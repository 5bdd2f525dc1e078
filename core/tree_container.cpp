#include "host/tarnel/tree_container.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace Tarnel::Utils {

namespace {

// The tree keeps members in the order of the text when asked to, and sorted
// otherwise; either form serialises back to the same values.
struct Tree {
  bool ordered;
  nlohmann::ordered_json orderedDocument;
  nlohmann::json sortedDocument;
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
    auto* parsed = new Tree{ordered, {}, {}};
    try {
      if (ordered) {
        parsed->orderedDocument = nlohmann::ordered_json::parse(json, json + size);
      } else {
        parsed->sortedDocument = nlohmann::json::parse(json, json + size);
      }
    } catch (...) {
      delete parsed;
      return false;
    }
    tree = parsed;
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
    const Tree& parsed = *AsTree(tree);
    const std::string text =
        parsed.ordered ? parsed.orderedDocument.dump() : parsed.sortedDocument.dump();
    return text.size() < UINT32_MAX && out.Assign(text.data(), static_cast<uint32_t>(text.size()));
  } catch (...) {
    return false;
  }
}

}  // namespace Tarnel::Utils

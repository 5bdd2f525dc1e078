#pragma once

#include <cstdint>

#include "host/tarnel/export.h"
#include "host/tarnel/string.h"

namespace Tarnel::Utils {

// A tree of values (objects, arrays, strings, numbers, booleans, null) as a JSON
// document describes it. The tree is owned by the core library.
class TARNEL_API TreeContainer {
 public:
  // An empty container, holding no tree.
  TreeContainer();
  ~TreeContainer();
  TreeContainer(const TreeContainer&) = delete;
  TreeContainer& operator=(const TreeContainer&) = delete;

  // Checks `length` bytes of `json` (-1: up to its NUL) and holds the tree
  // they describe, replacing an earlier one. `strict` must be true: the text
  // must be one complete JSON value in valid UTF-8, with nothing after it.
  // `ordered`: keep object members in the order of the text. On failure the
  // container holds no tree and false is returned. The tree is built from a
  // copy of the text when it is read, so holding one costs no more than the
  // text.
  [[nodiscard]] bool CreateFromJsonString(const char* json, int64_t length, bool strict,
                                          bool ordered);

  // True while the container holds a tree.
  [[nodiscard]] bool HasTree() const;

  // Writes the tree as compact JSON into `out`. False when there is no tree or
  // memory ran out; `out` is then unchanged. Changes nothing in the container,
  // so several threads may call it at once.
  [[nodiscard]] bool ToJsonString(String& out) const;

 private:
  void* tree;  // the checked document; null while there is none
};

static_assert(sizeof(TreeContainer) == sizeof(void*), "a TreeContainer is one pointer");

}  // namespace Tarnel::Utils

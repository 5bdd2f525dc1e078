#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collections/block_allocator.h"

namespace Tarnel::Collections {

// A multi-pattern matching automaton of the Aho-Corasick kind over bytes.
//
// Build compiles a set of byte patterns, each with a stored value, once: the
// patterns go into a trie over an alphabet of the bytes they use, failure and
// output links are computed, chains of single-child nodes that end in a leaf
// become tail nodes, nodes with at most one child drop their child array, and
// the whole tree is copied breadth-first into one buffer. Search then scans
// texts and reports every occurrence of every pattern through the callback.
//
// Nodes are packed byte records (see the record structs below) that may lie at
// any address; every field is read and written through memcpy. All memory
// comes from the module allocator; running out of it makes Build return false
// and leaves the object holding nothing.
//
// A built automaton is read-only: Search may run on it from several threads at
// once, each with its own state (or none). Build and destruction must not
// overlap a search.
template <typename T>
class Automata {
  static_assert(std::is_trivially_copyable_v<T>, "values are copied byte for byte");
  static_assert(sizeof(void*) == 8, "the record layouts hold 64-bit pointers");

 public:
  // A node record; only its address is used, its bytes are laid out below.
  struct Node;

  // Called for each match; returns true to go on searching, false to stop.
  // `textBegin` and `matchBegin` are null when the match began in the text of
  // an earlier call of a resumed scan.
  using MatchCallback = bool (*)(const uint8_t* textBegin, const uint8_t* textEnd,
                                 const uint8_t* matchBegin, const uint8_t* matchEnd, T value,
                                 void* user);

#pragma pack(push, 1)
  // One pattern handed to Build; the automaton keeps no pointer into it.
  struct PatternItem {
    const uint8_t* data;
    uint32_t length;
    T value;
  };

  // The three record shapes. A record's shape follows from its flags alone.
  struct PlainRecord {
    Node* children;  // child array of symbolCount slots; with kCompact the single child
    Node* fail;      // failure link
    Node* output;    // nearest output node on the failure chain, the node excluded
    uint8_t symbol;  // with kCompact: the single child's symbol; otherwise 0
    uint8_t flags;   // kCompact, kOutput, kTail
  };
  struct OutputRecord {
    PlainRecord head;
    T value;                 // value of the pattern that ends here
    uint32_t patternLength;  // that pattern's length in bytes
  };
  struct TailRecord {
    OutputRecord output;
    const uint8_t* tail;  // the bytes of the compressed chain below this node
    uint32_t tailLength;
  };
#pragma pack(pop)

  enum Flag : uint8_t { kCompact = 1, kOutput = 2, kTail = 4 };

  explicit Automata(MatchCallback matchCallback);
  ~Automata();
  Automata(const Automata&) = delete;
  Automata& operator=(const Automata&) = delete;

  // Compiles `count` items. False when the automaton was built already, when no
  // item has a byte, or when memory ran out; the object then holds no nodes.
  bool Build(const PatternItem* items, uint32_t count);

  // Scans `length` bytes of `text`, reporting matches in the order of their
  // last byte, the longest first among those that end together. With `state`,
  // the scan starts from the node it holds and leaves the node it reached
  // there (set it to Root() before the first text). False when the automaton
  // is not built or nothing matched; true when a match was reported, at once
  // when there is no callback or the callback returned false.
  bool Search(const uint8_t* text, uint32_t length, void* user, Node** state = nullptr) const;

  // Read-only views for diagnostics and tests.
  bool IsBuilt() const { return built; }
  Node* Root() const { return root; }
  uint32_t SymbolCount() const { return symbolCount; }
  int32_t SymbolOf(uint8_t byte) const { return alphabet[byte]; }
  const unsigned char* Buffer() const { return buffer; }
  uint32_t BufferSize() const { return bufferSize; }
  static Node* FailOf(const Node* node) { return LoadNode(At(node, kFailOffset)); }
  static Node* OutputOf(const Node* node) { return LoadNode(At(node, kOutputOffset)); }
  static uint8_t FlagsOf(const Node* node) { return *At(node, kFlagsOffset); }
  static uint32_t PatternLengthOf(const Node* node) { return Load<uint32_t>(node, kLengthOffset); }
  static T ValueOf(const Node* node) { return Load<T>(node, kValueOffset); }
  static uint32_t TailLengthOf(const Node* node) { return Load<uint32_t>(node, kTailLengthOffset); }
  static const uint8_t* TailOf(const Node* node) {
    return Load<const uint8_t*>(node, kTailOffset);
  }
  // The child of `node` on byte `byte`, or null.
  Node* ChildOn(const Node* node, uint8_t byte) const {
    return alphabet[byte] < 0 ? nullptr : Transition(node, static_cast<uint32_t>(alphabet[byte]));
  }

 private:
  using FailTargetSet = std::unordered_set<const Node*, std::hash<const Node*>,
                                           std::equal_to<const Node*>, BlockAllocator<const Node*>>;
  using NodeMap =
      std::unordered_map<const Node*, Node*, std::hash<const Node*>, std::equal_to<const Node*>,
                         BlockAllocator<std::pair<const Node* const, Node*>>>;
  template <typename E>
  using BlockVector = std::vector<E, BlockAllocator<E>>;
  // A place that holds a node pointer: the root variable, a slot of a child
  // array, or the children field of a compact node. It may lie at any address.
  using Slot = unsigned char*;

  static constexpr size_t kChildrenOffset = offsetof(PlainRecord, children);
  static constexpr size_t kFailOffset = offsetof(PlainRecord, fail);
  static constexpr size_t kOutputOffset = offsetof(PlainRecord, output);
  static constexpr size_t kSymbolOffset = offsetof(PlainRecord, symbol);
  static constexpr size_t kFlagsOffset = offsetof(PlainRecord, flags);
  static constexpr size_t kValueOffset = offsetof(OutputRecord, value);
  static constexpr size_t kLengthOffset = offsetof(OutputRecord, patternLength);
  static constexpr size_t kTailOffset = offsetof(TailRecord, tail);
  static constexpr size_t kTailLengthOffset = offsetof(TailRecord, tailLength);
  static constexpr size_t kPointerSize = sizeof(Node*);

  static const unsigned char* At(const Node* node, size_t offset) {
    return reinterpret_cast<const unsigned char*>(node) + offset;
  }
  static unsigned char* At(Node* node, size_t offset) {
    return reinterpret_cast<unsigned char*>(node) + offset;
  }
  template <typename V>
  static V Load(const Node* node, size_t offset) {
    V value;
    std::memcpy(&value, At(node, offset), sizeof value);
    return value;
  }
  template <typename V>
  static void Store(Node* node, size_t offset, V value) {
    std::memcpy(At(node, offset), &value, sizeof value);
  }
  static Node* LoadNode(const unsigned char* slot) {
    Node* node;
    std::memcpy(&node, slot, sizeof node);
    return node;
  }
  static void StoreNode(unsigned char* slot, Node* node) {
    std::memcpy(slot, &node, sizeof node);
  }

  static Node* ChildrenField(const Node* node) { return LoadNode(At(node, kChildrenOffset)); }
  static bool IsCompact(const Node* node) { return (FlagsOf(node) & kCompact) != 0; }
  static bool HasOutput(const Node* node) { return (FlagsOf(node) & kOutput) != 0; }
  static bool HasTail(const Node* node) { return (FlagsOf(node) & kTail) != 0; }
  static void SetFlags(Node* node, uint8_t flags) { *At(node, kFlagsOffset) = flags; }
  static size_t RecordSize(const Node* node) {
    return HasTail(node) ? sizeof(TailRecord) : HasOutput(node) ? sizeof(OutputRecord)
                                                                : sizeof(PlainRecord);
  }
  // The slot of child array entry `symbol` of a node that is not compact.
  static Slot ArraySlot(const Node* node, uint32_t symbol) {
    return reinterpret_cast<Slot>(ChildrenField(node)) + static_cast<size_t>(symbol) * kPointerSize;
  }
  static Slot CompactSlot(Node* node) { return At(node, kChildrenOffset); }
  Node* Transition(const Node* node, uint32_t symbol) const {
    if (IsCompact(node)) {
      return *At(node, kSymbolOffset) == symbol ? ChildrenField(node) : nullptr;
    }
    return LoadNode(ArraySlot(node, symbol));
  }

  Node* NewNode(size_t recordSize);
  void Insert(const PatternItem& item);
  void ComputeLinks();
  void CompressTails();
  void CompactNodes();
  void Defragment();
  template <typename Step>
  void TraversePairs(Slot newRootSlot, Step step);
  void DestroySubtree(Slot slot) noexcept;
  static void DestroyTree(Node* top, uint32_t symbolCount) noexcept;
  void ReleaseAfterFailure() noexcept;

  MatchCallback callback;
  int32_t alphabet[256];       // symbol id of each byte; -1 for a byte in no pattern
  uint32_t symbolCount;        // number of symbols assigned, 0 to 256
  uint32_t tag;                // 0x00444C57, for people reading memory
  uint16_t tagVersion;         // 1
  Node* root;                  // null unless built (or inside Build)
  bool built;                  // Build completed
  FailTargetSet* failTargets;  // nodes that are some node's failure link; inside Build only
  bool inBuffer;               // the nodes live in `buffer`
  unsigned char* buffer;       // all nodes, tails and child arrays, breadth first
  uint32_t bufferSize;         // bytes of `buffer`
  uint32_t bufferCursor;       // bytes of `buffer` filled by Defragment
  NodeMap* nodeMap;            // old node -> its copy; inside Defragment only
};

static_assert(sizeof(Automata<bool>::PlainRecord) == 26, "plain node record");
static_assert(sizeof(Automata<bool>::OutputRecord) == 31, "output node record");
static_assert(sizeof(Automata<bool>::TailRecord) == 43, "tail node record");
static_assert(sizeof(Automata<bool>::PatternItem) == 13, "pattern item");

// ---------------------------------------------------------------------------

template <typename T>
Automata<T>::Automata(MatchCallback matchCallback)
    : callback(matchCallback),
      alphabet{},
      symbolCount(0),
      tag(0x00444C57),
      tagVersion(1),
      root(nullptr),
      built(false),
      failTargets(nullptr),
      inBuffer(false),
      buffer(nullptr),
      bufferSize(0),
      bufferCursor(0),
      nodeMap(nullptr) {
  for (int32_t& symbol : alphabet) {
    symbol = -1;
  }
}

template <typename T>
Automata<T>::~Automata() {
  if (!built) {
    return;
  }
  if (inBuffer) {
    Vorn::Module::FreeBlock(buffer);
    buffer = nullptr;
    bufferSize = 0;
  } else {
    DestroyTree(root, symbolCount);
  }
  root = nullptr;
  built = false;
}

// A zero-filled record of `recordSize` bytes with a zero-filled child array.
template <typename T>
typename Automata<T>::Node* Automata<T>::NewNode(size_t recordSize) {
  if (symbolCount == 0) {
    throw std::bad_alloc();
  }
  void* record = AllocateOrThrow(recordSize);
  const size_t arraySize = static_cast<size_t>(symbolCount) * kPointerSize;
  void* array = Vorn::Module::AllocateBlock(arraySize);
  if (array == nullptr) {
    Vorn::Module::FreeBlock(record);
    throw std::bad_alloc();
  }
  std::memset(record, 0, recordSize);
  std::memset(array, 0, arraySize);
  Node* node = static_cast<Node*>(record);
  StoreNode(At(node, kChildrenOffset), static_cast<Node*>(array));
  return node;
}

template <typename T>
bool Automata<T>::Build(const PatternItem* items, uint32_t count) {
  if (built) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const PatternItem& item = items[i];
    for (uint32_t j = 0; j < item.length; ++j) {
      if (alphabet[item.data[j]] == -1) {
        alphabet[item.data[j]] = static_cast<int32_t>(symbolCount++);
      }
    }
  }
  try {
    root = NewNode(sizeof(PlainRecord));
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i].length != 0) {
        Insert(items[i]);
      }
    }
    failTargets = new (AllocateOrThrow(sizeof(FailTargetSet))) FailTargetSet();
    ComputeLinks();
    CompressTails();
    failTargets->~FailTargetSet();
    Vorn::Module::FreeBlock(failTargets);
    failTargets = nullptr;
    CompactNodes();
    Defragment();
  } catch (const std::bad_alloc&) {
    ReleaseAfterFailure();
    return false;
  }
  built = true;
  return true;
}

template <typename T>
void Automata<T>::ReleaseAfterFailure() noexcept {
  if (root != nullptr && !inBuffer) {
    DestroyTree(root, symbolCount);
    root = nullptr;
  }
  if (failTargets != nullptr) {
    failTargets->~FailTargetSet();
    Vorn::Module::FreeBlock(failTargets);
    failTargets = nullptr;
  }
  if (buffer != nullptr) {
    Vorn::Module::FreeBlock(buffer);
    buffer = nullptr;
    if (inBuffer) {
      root = nullptr;
    }
  }
  if (nodeMap != nullptr) {
    nodeMap->~NodeMap();
    Vorn::Module::FreeBlock(nodeMap);
    nodeMap = nullptr;
  }
  inBuffer = false;
  bufferSize = 0;
  bufferCursor = 0;
}

template <typename T>
void Automata<T>::Insert(const PatternItem& item) {
  Node* node = root;
  Slot slot = nullptr;
  for (uint32_t j = 0; j < item.length; ++j) {
    const auto symbol = static_cast<uint32_t>(alphabet[item.data[j]]);
    slot = ArraySlot(node, symbol);
    Node* child = LoadNode(slot);
    if (child == nullptr) {
      const bool last = j + 1 == item.length;
      child = NewNode(last ? sizeof(OutputRecord) : sizeof(PlainRecord));
      if (last) {
        SetFlags(child, kOutput);
      }
      StoreNode(slot, child);
    }
    node = child;
  }
  if (!HasOutput(node)) {
    // A proper prefix of a pattern inserted earlier: the plain node becomes an
    // output node that keeps its children. The new node is made whole before
    // the old one goes, so the tree stays intact if memory runs out.
    Node* replacement = NewNode(sizeof(OutputRecord));
    std::memcpy(ChildrenField(replacement), ChildrenField(node),
                static_cast<size_t>(symbolCount) * kPointerSize);
    SetFlags(replacement, kOutput);
    Vorn::Module::FreeBlock(ChildrenField(node));
    Vorn::Module::FreeBlock(node);
    StoreNode(slot, replacement);
    node = replacement;
  }
  Store(node, kValueOffset, item.value);
  Store(node, kLengthOffset, item.length);
}

template <typename T>
void Automata<T>::ComputeLinks() {
  // Breadth first, so that a node's failure target, which is shallower, has its
  // own links already when the node gets its output link.
  Store(root, kFailOffset, root);
  BlockVector<Node*> queue;
  queue.push_back(root);
  for (size_t head = 0; head < queue.size(); ++head) {
    Node* parent = queue[head];
    for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
      Node* child = LoadNode(ArraySlot(parent, symbol));
      if (child == nullptr) {
        continue;
      }
      Node* fail = FailOf(parent);
      while (LoadNode(ArraySlot(fail, symbol)) == nullptr && fail != root) {
        fail = FailOf(fail);
      }
      Node* next = LoadNode(ArraySlot(fail, symbol));
      Node* target = next != nullptr && fail != parent ? next : fail;
      Store(child, kFailOffset, target);
      failTargets->insert(target);
      Store(child, kOutputOffset, HasOutput(target) ? target : (target == root ? nullptr
                                                                               : OutputOf(target)));
      queue.push_back(child);
    }
  }
  Store(root, kFailOffset, static_cast<Node*>(nullptr));
}

template <typename T>
void Automata<T>::CompressTails() {
  // Walked with an explicit stack: a pattern may be as long as the longest
  // path, far deeper than a thread's stack allows for recursion. Each entry is
  // a node that starts a walk, with the slot that holds it; a walk follows a
  // chain of single-child nodes for as long as one may be compressed.
  uint8_t byteOf[256] = {};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    if (alphabet[byte] >= 0) {
      byteOf[alphabet[byte]] = static_cast<uint8_t>(byte);
    }
  }
  BlockVector<uint8_t> chain;  // the bytes of the edges below the chain's first node
  BlockVector<Slot> pending;
  Node* top = root;
  pending.push_back(reinterpret_cast<Slot>(&top));
  while (!pending.empty()) {
    const Slot chainSlot = pending.back();
    pending.pop_back();
    chain.clear();
    Node* node = LoadNode(chainSlot);
    for (;;) {
      uint32_t children = 0;
      uint32_t last = 0;
      for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
        if (LoadNode(ArraySlot(node, symbol)) != nullptr) {
          ++children;
          last = symbol;
        }
      }
      const bool failsToRoot = FailOf(node) == root && failTargets->count(node) == 0;
      if (children == 0) {
        if (!chain.empty() && HasOutput(node) && failsToRoot) {
          // The chain from the node in `chainSlot` down to this leaf becomes
          // one tail node in the first node's place.
          Node* first = LoadNode(chainSlot);
          Node* tail = NewNode(sizeof(TailRecord));
          void* bytes = Vorn::Module::AllocateBlock(chain.size());
          if (bytes == nullptr) {
            Vorn::Module::FreeBlock(ChildrenField(tail));
            Vorn::Module::FreeBlock(tail);
            throw std::bad_alloc();
          }
          std::memcpy(bytes, chain.data(), chain.size());
          SetFlags(tail, kOutput | kTail);
          Store(tail, kFailOffset, FailOf(first));
          Store(tail, kOutputOffset, OutputOf(first));
          Store(tail, kValueOffset, ValueOf(node));
          Store(tail, kLengthOffset, PatternLengthOf(node));
          Store(tail, kTailOffset, static_cast<const uint8_t*>(bytes));
          Store(tail, kTailLengthOffset, static_cast<uint32_t>(chain.size()));
          DestroySubtree(chainSlot);
          StoreNode(chainSlot, tail);
        }
        break;
      }
      if (children == 1 && !HasOutput(node) && failsToRoot) {
        chain.push_back(byteOf[last]);
        node = LoadNode(ArraySlot(node, last));
        continue;
      }
      // A node that stays: each child starts a walk of its own, in ascending
      // symbol order.
      for (uint32_t symbol = symbolCount; symbol-- > 0;) {
        if (LoadNode(ArraySlot(node, symbol)) != nullptr) {
          pending.push_back(ArraySlot(node, symbol));
        }
      }
      break;
    }
  }
}

template <typename T>
void Automata<T>::CompactNodes() {
  uint64_t total = 0;
  BlockVector<Node*> queue;
  queue.push_back(root);
  for (size_t head = 0; head < queue.size(); ++head) {
    Node* node = queue[head];
    uint32_t children = 0;
    uint32_t last = 0;
    for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
      Node* child = LoadNode(ArraySlot(node, symbol));
      if (child != nullptr) {
        queue.push_back(child);
        ++children;
        last = symbol;
      }
    }
    if (children <= 1) {
      Node* only = children == 1 ? LoadNode(ArraySlot(node, last)) : nullptr;
      Vorn::Module::FreeBlock(ChildrenField(node));
      StoreNode(CompactSlot(node), only);
      *At(node, kSymbolOffset) = static_cast<uint8_t>(children == 1 ? last : 0);
      SetFlags(node, static_cast<uint8_t>(FlagsOf(node) | kCompact));
    }
    total += RecordSize(node) + (HasTail(node) ? TailLengthOf(node) : 0) +
             (IsCompact(node) ? 0 : static_cast<uint64_t>(symbolCount) * kPointerSize);
  }
  if (total > UINT32_MAX) {
    throw std::bad_alloc();  // more than one buffer can hold
  }
  bufferSize = static_cast<uint32_t>(total);
}

template <typename T>
template <typename Step>
void Automata<T>::TraversePairs(Slot newRootSlot, Step step) {
  Node* oldRoot = root;
  step(reinterpret_cast<Slot>(&oldRoot), newRootSlot);
  BlockVector<std::pair<Node*, Node*>> queue;
  queue.emplace_back(root, LoadNode(newRootSlot));
  for (size_t head = 0; head < queue.size(); ++head) {
    Node* old = queue[head].first;
    Node* copy = queue[head].second;
    if (IsCompact(old)) {
      if (ChildrenField(old) != nullptr) {
        step(CompactSlot(old), CompactSlot(copy));
        queue.emplace_back(ChildrenField(old), ChildrenField(copy));
      }
      continue;
    }
    for (uint32_t symbol = 0; symbol < symbolCount; ++symbol) {
      if (LoadNode(ArraySlot(old, symbol)) != nullptr) {
        step(ArraySlot(old, symbol), ArraySlot(copy, symbol));
        queue.emplace_back(LoadNode(ArraySlot(old, symbol)), LoadNode(ArraySlot(copy, symbol)));
      }
    }
  }
}

template <typename T>
void Automata<T>::Defragment() {
  buffer = static_cast<unsigned char*>(AllocateOrThrow(bufferSize));
  std::memset(buffer, 0, bufferSize);
  nodeMap = new (AllocateOrThrow(sizeof(NodeMap))) NodeMap();

  Node* newRoot = nullptr;
  TraversePairs(reinterpret_cast<Slot>(&newRoot), [this](Slot oldSlot, Slot newSlot) {
    const Node* old = LoadNode(oldSlot);
    Node* copy = reinterpret_cast<Node*>(buffer + bufferCursor);
    nodeMap->emplace(old, copy);
    const size_t recordSize = RecordSize(old);
    std::memcpy(copy, old, recordSize);
    bufferCursor += static_cast<uint32_t>(recordSize);
    if (HasTail(old)) {
      const uint32_t tailLength = TailLengthOf(old);
      std::memcpy(buffer + bufferCursor, TailOf(old), tailLength);
      Store(copy, kTailOffset, static_cast<const uint8_t*>(buffer + bufferCursor));
      bufferCursor += tailLength;
    }
    if (!IsCompact(old)) {
      StoreNode(CompactSlot(copy), reinterpret_cast<Node*>(buffer + bufferCursor));
      bufferCursor += symbolCount * static_cast<uint32_t>(kPointerSize);
    }
    StoreNode(newSlot, copy);
  });
  TraversePairs(reinterpret_cast<Slot>(&newRoot), [this](Slot oldSlot, Slot newSlot) {
    const Node* old = LoadNode(oldSlot);
    Node* copy = LoadNode(newSlot);
    if (FailOf(old) != nullptr) {
      Store(copy, kFailOffset, nodeMap->at(FailOf(old)));
    }
    if (OutputOf(old) != nullptr) {
      Store(copy, kOutputOffset, nodeMap->at(OutputOf(old)));
    }
  });
  nodeMap->~NodeMap();
  Vorn::Module::FreeBlock(nodeMap);
  nodeMap = nullptr;

  DestroyTree(root, symbolCount);
  root = newRoot;
  inBuffer = true;
}

template <typename T>
void Automata<T>::DestroySubtree(Slot slot) noexcept {
  DestroyTree(LoadNode(slot), symbolCount);
  StoreNode(slot, nullptr);
}

// Frees the individually allocated tree below and including `top` without
// taking memory: it may run because memory ran out, and a trie as deep as its
// longest pattern is too deep to recurse. The failure link of each node is no
// longer needed once the node is being freed (nothing outside the tree points
// into a tree being destroyed), so it serves as the link of an intrusive stack.
template <typename T>
void Automata<T>::DestroyTree(Node* top, uint32_t symbols) noexcept {
  if (top == nullptr) {
    return;
  }
  Node* stack = top;
  Store(stack, kFailOffset, static_cast<Node*>(nullptr));
  while (stack != nullptr) {
    Node* node = stack;
    stack = FailOf(node);
    const auto push = [&stack](Node* child) {
      if (child != nullptr) {
        Store(child, kFailOffset, stack);
        stack = child;
      }
    };
    if (IsCompact(node)) {
      push(ChildrenField(node));
    } else {
      for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
        push(LoadNode(ArraySlot(node, symbol)));
      }
      Vorn::Module::FreeBlock(ChildrenField(node));
    }
    if (HasTail(node)) {
      Vorn::Module::FreeBlock(const_cast<uint8_t*>(TailOf(node)));
    }
    Vorn::Module::FreeBlock(node);
  }
}

template <typename T>
bool Automata<T>::Search(const uint8_t* text, uint32_t length, void* user, Node** state) const {
  if (!built) {
    return false;
  }
  Node* local = root;
  Node*& cur = state != nullptr ? *state : local;
  if (cur == nullptr) {
    cur = root;
  }
  bool found = false;
  const uint8_t* const textEnd = text + length;
  for (uint32_t i = 0; i < length; ++i) {
    const int32_t mapped = alphabet[text[i]];
    if (mapped < 0) {
      cur = root;
      continue;
    }
    const auto symbol = static_cast<uint32_t>(mapped);
    Node* node = cur;
    Node* next = Transition(node, symbol);
    while (next == nullptr && node != root) {
      node = FailOf(node);
      next = Transition(node, symbol);
    }
    if (next != nullptr) {
      node = next;
    }
    cur = node;
    for (const Node* reporting = node; reporting != nullptr; reporting = OutputOf(reporting)) {
      uint64_t end;  // offset of the match's end from `text`
      if (HasTail(reporting)) {
        const uint32_t tailLength = TailLengthOf(reporting);
        if (length - i - 1 < tailLength ||
            std::memcmp(text + i + 1, TailOf(reporting), tailLength) != 0) {
          continue;
        }
        end = static_cast<uint64_t>(i) + tailLength + 1;
        i += tailLength;
      } else if (HasOutput(reporting)) {
        end = static_cast<uint64_t>(i) + 1;
      } else {
        continue;
      }
      if (callback == nullptr) {
        return true;
      }
      const uint32_t patternLength = PatternLengthOf(reporting);
      const bool beganBefore = patternLength > end;
      const uint8_t* matchBegin = beganBefore ? nullptr : text + (end - patternLength);
      if (!callback(beganBefore ? nullptr : text, textEnd, matchBegin, text + end,
                    ValueOf(reporting), user)) {
        return true;
      }
      found = true;
    }
  }
  return found;
}

}  // namespace Tarnel::Collections

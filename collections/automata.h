#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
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
// the whole tree is written breadth-first into one buffer. Search then scans
// texts and reports every occurrence of every pattern through the callback.
//
// Nodes are packed byte records (see the record structs below) that may lie at
// any address; every field is read and written through memcpy. All memory
// comes from the module allocator; running out of it makes Build return false
// and leaves the object holding nothing.
//
// The build works on its own sparse form of the trie (see Builder), not on the
// buffer's records: a trie node costs a few dozen bytes whatever the size of
// the alphabet, so the build peaks at a small multiple of the buffer it makes.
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
  static const uint8_t* TailOf(const Node* node) { return Load<const uint8_t*>(node, kTailOffset); }
  // The child of `node` on byte `byte`, or null.
  Node* ChildOn(const Node* node, uint8_t byte) const {
    return alphabet[byte] < 0 ? nullptr : Transition(node, static_cast<uint32_t>(alphabet[byte]));
  }

 private:
  class Builder;
  // Kept for the object's layout; the build keeps its working sets in the
  // Builder, so these stay null.
  struct FailTargetSet;
  struct NodeMap;
  template <typename E>
  using BlockVector = std::vector<E, BlockAllocator<E>>;
  // A place that holds a node pointer: a slot of a child array or the children
  // field of a compact node. It may lie at any address.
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
  static void StoreNode(unsigned char* slot, Node* node) { std::memcpy(slot, &node, sizeof node); }

  static Node* ChildrenField(const Node* node) { return LoadNode(At(node, kChildrenOffset)); }
  static bool IsCompact(const Node* node) { return (FlagsOf(node) & kCompact) != 0; }
  static bool HasOutput(const Node* node) { return (FlagsOf(node) & kOutput) != 0; }
  static bool HasTail(const Node* node) { return (FlagsOf(node) & kTail) != 0; }
  static void SetFlags(Node* node, uint8_t flags) { *At(node, kFlagsOffset) = flags; }
  static size_t RecordSize(const Node* node) {
    return HasTail(node)     ? sizeof(TailRecord)
           : HasOutput(node) ? sizeof(OutputRecord)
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
  Vorn::Module::FreeBlock(buffer);
  buffer = nullptr;
  bufferSize = 0;
  root = nullptr;
  built = false;
}

// One build. Every working set is owned, and goes on every way out of Build,
// an exhausted allocator included: the trie is a local of Run that goes once
// the breadth-first nodes replace it, the nodes go with the builder, and the
// buffer is owned until the automaton takes it.
//
// Patterns are first inserted into a trie whose nodes keep their children as a
// sorted list (first child, next sibling): 16 bytes a node, whatever the size
// of the alphabet. That trie is then copied in breadth-first order (children
// in ascending symbol order) into `nodes`, where the children of a node are a
// contiguous run of indices, and dropped. The breadth-first order is the
// buffer's order, so the links, the tail compression and the layout are all
// computed on indices, and the buffer is written in one pass at the end.
template <typename T>
class Automata<T>::Builder {
 public:
  // A block of the module allocator, freed with the owner.
  struct BlockRelease {
    void operator()(unsigned char* block) const noexcept { Vorn::Module::FreeBlock(block); }
  };
  using Block = std::unique_ptr<unsigned char, BlockRelease>;

  explicit Builder(Automata& automaton) : owner(automaton) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Compiles the items with a byte into the finished buffer (of
  // owner.bufferSize bytes); std::bad_alloc when memory runs out.
  Block Run(const PatternItem* items, uint32_t count);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Build-only flags beside kOutput and kTail.
  static constexpr uint8_t kFailTarget = 0x10;  // some node's failure link
  static constexpr uint8_t kRemoved = 0x20;     // inside a chain that a tail replaced

  struct TrieNode {
    uint32_t firstChild;     // 0: none (the root is nobody's child)
    uint32_t nextSibling;    // 0: none; siblings in ascending symbol order
    uint32_t patternLength;  // with output: the pattern's length
    uint8_t symbol;          // symbol of the edge into this node
    bool output;             // a pattern ends here
    T value;                 // with output: the value of its last occurrence
  };
  struct BuildNode {
    uint32_t firstChild;     // index of the first child; children are contiguous
    uint32_t fail;           // failure link; kNone for the root
    uint32_t output;         // nearest output node on the failure chain; 0: none
    uint32_t patternLength;  // with kOutput
    uint32_t tailLength;     // with kTail: the chain's bytes, from firstChild down
    uint32_t offset;         // where the record goes in the buffer
    uint16_t childCount;     // 0 to 256; 0 for a tail node
    uint8_t symbol;          // symbol of the edge into this node
    uint8_t flags;           // kOutput, kTail, kFailTarget, kRemoved
    T value;                 // with kOutput
  };

  // The child of node `node` on `symbol`, or kNone.
  uint32_t Child(uint32_t node, uint32_t symbol) const {
    if (node == 0) {
      return rootChild[symbol];
    }
    const BuildNode& parent = nodes[node];
    for (uint32_t i = parent.firstChild, end = i + parent.childCount; i < end; ++i) {
      if (nodes[i].symbol >= symbol) {
        return nodes[i].symbol == symbol ? i : kNone;
      }
    }
    return kNone;
  }
  uint64_t NodeSize(const BuildNode& node) const {
    const uint64_t record = (node.flags & kTail) != 0     ? sizeof(TailRecord) + node.tailLength
                            : (node.flags & kOutput) != 0 ? sizeof(OutputRecord)
                                                          : sizeof(PlainRecord);
    return record + (node.childCount > 1 ? uint64_t{owner.symbolCount} * kPointerSize : 0);
  }
  using Trie = BlockVector<TrieNode>;

  void Insert(Trie& trie, const PatternItem& item);
  void LayOutBreadthFirst(const Trie& trie);
  void ComputeLinks();
  void CompressTails();
  void CompactNodes();
  Block Defragment() const;

  Automata& owner;
  BlockVector<BuildNode> nodes;  // from LayOutBreadthFirst, in the buffer's order
  uint32_t rootChild[256];       // the root's child on each symbol, kNone for none
};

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
  if (symbolCount == 0) {
    return false;  // no item has a byte
  }
  try {
    Builder builder(*this);
    buffer = builder.Run(items, count).release();
  } catch (const std::bad_alloc&) {
    ReleaseAfterFailure();
    return false;
  }
  root = reinterpret_cast<Node*>(buffer);
  bufferCursor = bufferSize;
  inBuffer = true;
  built = true;
  return true;
}

template <typename T>
typename Automata<T>::Builder::Block Automata<T>::Builder::Run(const PatternItem* items,
                                                               uint32_t count) {
  {
    Trie trie;
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i].length != 0) {
        Insert(trie, items[i]);
      }
    }
    LayOutBreadthFirst(trie);
  }
  ComputeLinks();
  CompressTails();
  CompactNodes();
  return Defragment();
}

template <typename T>
void Automata<T>::ReleaseAfterFailure() noexcept {
  // The builder has freed its working sets and any half-written buffer.
  root = nullptr;
  buffer = nullptr;
  inBuffer = false;
  bufferSize = 0;
  bufferCursor = 0;
}

template <typename T>
void Automata<T>::Builder::Insert(Trie& trie, const PatternItem& item) {
  if (trie.empty()) {
    trie.push_back(TrieNode{});
    for (uint32_t& child : rootChild) {
      child = kNone;
    }
  }
  uint32_t node = 0;
  for (uint32_t j = 0; j < item.length; ++j) {
    const auto symbol = static_cast<uint8_t>(owner.alphabet[item.data[j]]);
    uint32_t previous = 0;
    uint32_t next = node == 0
                        ? (rootChild[symbol] == kNone ? trie[0].firstChild : rootChild[symbol])
                        : trie[node].firstChild;
    while (next != 0 && trie[next].symbol < symbol) {
      previous = next;
      next = trie[next].nextSibling;
    }
    if (next != 0 && trie[next].symbol == symbol) {
      node = next;
      continue;
    }
    if (trie.size() >= kNone - 1) {
      throw std::bad_alloc();  // more nodes than indices
    }
    const auto added = static_cast<uint32_t>(trie.size());
    trie.push_back(TrieNode{0, next, 0, symbol, false, T{}});
    if (previous != 0) {
      trie[previous].nextSibling = added;
    } else {
      trie[node].firstChild = added;
    }
    if (node == 0) {
      rootChild[symbol] = added;
    }
    node = added;
  }
  trie[node].output = true;
  trie[node].value = item.value;
  trie[node].patternLength = item.length;
}

template <typename T>
void Automata<T>::Builder::LayOutBreadthFirst(const Trie& trie) {
  // `fail` holds the node's trie index until the links are computed.
  nodes.reserve(trie.size());
  nodes.push_back(BuildNode{0, 0, 0, trie[0].patternLength, 0, 0, 0, 0, 0, T{}});
  for (size_t head = 0; head < nodes.size(); ++head) {
    const auto first = static_cast<uint32_t>(nodes.size());
    uint16_t children = 0;
    for (uint32_t child = trie[nodes[head].fail].firstChild; child != 0;
         child = trie[child].nextSibling) {
      const TrieNode& from = trie[child];
      nodes.push_back(BuildNode{0, child, 0, from.patternLength, 0, 0, 0, from.symbol,
                                static_cast<uint8_t>(from.output ? kOutput : 0), from.value});
      ++children;
    }
    nodes[head].firstChild = first;
    nodes[head].childCount = children;
  }
  for (uint32_t& child : rootChild) {
    child = kNone;
  }
  for (uint32_t i = nodes[0].firstChild, end = i + nodes[0].childCount; i < end; ++i) {
    rootChild[nodes[i].symbol] = i;
  }
}

template <typename T>
void Automata<T>::Builder::ComputeLinks() {
  // In index order, which is breadth first: a node's failure target is
  // shallower, so it has its own links when the node gets its output link.
  nodes[0].fail = kNone;
  for (uint32_t parent = 0; parent < nodes.size(); ++parent) {
    const uint32_t first = nodes[parent].firstChild;
    const uint32_t end = first + nodes[parent].childCount;
    for (uint32_t child = first; child < end; ++child) {
      const uint8_t symbol = nodes[child].symbol;
      uint32_t target = 0;
      if (parent != 0) {
        for (uint32_t fail = nodes[parent].fail;; fail = nodes[fail].fail) {
          const uint32_t next = Child(fail, symbol);
          if (next != kNone) {
            target = next;
            break;
          }
          if (fail == 0) {
            break;
          }
        }
      }
      BuildNode& node = nodes[child];
      node.fail = target;
      nodes[target].flags |= kFailTarget;
      node.output = (nodes[target].flags & kOutput) != 0 ? target : nodes[target].output;
    }
  }
}

template <typename T>
void Automata<T>::Builder::CompressTails() {
  // Each walk starts at a node below one that stays, and follows the chain of
  // single-child nodes for as long as it may be compressed. A chain that ends
  // in an output leaf becomes one tail node in its first node's place: that
  // node takes the leaf's pattern and the chain's length, and the nodes below
  // it are dropped from the layout. Walked with an explicit stack: a pattern may
  // be far longer than a thread's stack allows for recursion.
  BlockVector<uint32_t> pending;
  pending.push_back(0);
  while (!pending.empty()) {
    const uint32_t first = pending.back();
    pending.pop_back();
    uint32_t chainLength = 0;
    uint32_t node = first;
    for (;;) {
      const BuildNode& at = nodes[node];
      const bool failsToRoot = at.fail == 0 && (at.flags & kFailTarget) == 0;
      if (at.childCount == 0) {
        if (chainLength != 0 && (at.flags & kOutput) != 0 && failsToRoot) {
          BuildNode& head = nodes[first];
          head.flags = kOutput | kTail;
          head.value = at.value;
          head.patternLength = at.patternLength;
          head.tailLength = chainLength;
          head.childCount = 0;
          for (uint32_t below = head.firstChild; chainLength-- > 0;
               below = nodes[below].firstChild) {
            nodes[below].flags |= kRemoved;
          }
        }
        break;
      }
      if (at.childCount == 1 && (at.flags & kOutput) == 0 && failsToRoot) {
        ++chainLength;
        node = at.firstChild;
        continue;
      }
      for (uint32_t child = at.firstChild + at.childCount; child-- > at.firstChild;) {
        pending.push_back(child);
      }
      break;
    }
  }
}

template <typename T>
void Automata<T>::Builder::CompactNodes() {
  // Places every node that stays, in index order.
  uint64_t total = 0;
  for (BuildNode& node : nodes) {
    if ((node.flags & kRemoved) == 0) {
      node.offset = static_cast<uint32_t>(total);
      total += NodeSize(node);
      if (total > UINT32_MAX) {
        throw std::bad_alloc();  // more than one buffer can hold
      }
    }
  }
  owner.bufferSize = static_cast<uint32_t>(total);
}

template <typename T>
typename Automata<T>::Builder::Block Automata<T>::Builder::Defragment() const {
  uint8_t byteOf[256] = {};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    if (owner.alphabet[byte] >= 0) {
      byteOf[owner.alphabet[byte]] = static_cast<uint8_t>(byte);
    }
  }
  Block image(static_cast<unsigned char*>(AllocateOrThrow(owner.bufferSize)));
  std::memset(image.get(), 0, owner.bufferSize);
  const auto addressOf = [this, base = image.get()](uint32_t node) {
    return reinterpret_cast<Node*>(base + nodes[node].offset);
  };
  for (uint32_t index = 0; index < nodes.size(); ++index) {
    const BuildNode& node = nodes[index];
    if ((node.flags & kRemoved) != 0) {
      continue;
    }
    Node* record = addressOf(index);
    const bool compact = node.childCount <= 1;
    Store(record, kFailOffset, index == 0 ? static_cast<Node*>(nullptr) : addressOf(node.fail));
    Store(record, kOutputOffset,
          node.output == 0 ? static_cast<Node*>(nullptr) : addressOf(node.output));
    SetFlags(record,
             static_cast<uint8_t>((node.flags & (kOutput | kTail)) | (compact ? kCompact : 0)));
    size_t cursor = sizeof(PlainRecord);
    if ((node.flags & kOutput) != 0) {
      Store(record, kValueOffset, node.value);
      Store(record, kLengthOffset, node.patternLength);
      cursor = sizeof(OutputRecord);
    }
    if ((node.flags & kTail) != 0) {
      unsigned char* tail = At(record, sizeof(TailRecord));
      uint32_t below = node.firstChild;
      for (uint32_t i = 0; i < node.tailLength; ++i, below = nodes[below].firstChild) {
        tail[i] = byteOf[nodes[below].symbol];
      }
      Store(record, kTailOffset, static_cast<const uint8_t*>(tail));
      Store(record, kTailLengthOffset, node.tailLength);
      cursor = sizeof(TailRecord) + node.tailLength;
    }
    if (compact) {
      if (node.childCount == 1) {
        StoreNode(CompactSlot(record), addressOf(node.firstChild));
        *At(record, kSymbolOffset) = nodes[node.firstChild].symbol;
      }
      continue;
    }
    unsigned char* array = At(record, cursor);
    StoreNode(CompactSlot(record), reinterpret_cast<Node*>(array));
    for (uint32_t child = node.firstChild, end = child + node.childCount; child < end; ++child) {
      StoreNode(array + size_t{nodes[child].symbol} * kPointerSize, addressOf(child));
    }
  }
  return image;
}

template <typename T>
bool Automata<T>::Search(const uint8_t* text, uint32_t length, void* user, Node** state) const {
  if (!built) {
    return false;
  }
  // The walk keeps its node, the root and the alphabet in locals: written
  // through `state` or read from the object at every byte, each would be
  // stored and loaded again, since the compiler cannot tell those places from
  // the node records and the text it reads. The node goes back to `state`
  // before each report and on every way out.
  const Node* const start = root;
  const int32_t* const symbols = alphabet;
  // The root is where every walk starts again, so its transitions are read
  // without a look at its record: the one child of a compact root, or the
  // slots of its array.
  const bool rootCompact = IsCompact(start);
  const uint32_t rootSymbol = *At(start, kSymbolOffset);
  const Node* const rootChild = ChildrenField(start);
  const auto rootArray = reinterpret_cast<const unsigned char*>(rootChild);
  const Node* cur = state != nullptr && *state != nullptr ? *state : start;
  const auto keep = [state, &cur] {
    if (state != nullptr) {
      *state = const_cast<Node*>(cur);
    }
  };
  bool found = false;
  const uint8_t* const textEnd = text + length;
  for (const uint8_t* at = text; at != textEnd; ++at) {
    const int32_t mapped = symbols[*at];
    if (mapped < 0) {
      cur = start;
      continue;
    }
    const auto symbol = static_cast<uint32_t>(mapped);
    const Node* next;
    for (;;) {
      if (cur == start) {
        next = rootCompact ? (symbol == rootSymbol ? rootChild : nullptr)
                           : LoadNode(rootArray + size_t{symbol} * kPointerSize);
        break;
      }
      next = Transition(cur, symbol);
      if (next != nullptr) {
        break;
      }
      cur = FailOf(cur);
    }
    if (next != nullptr) {
      cur = next;
    }
    // Most bytes end at a node that reports nothing: no pattern ends there or
    // along its failure chain (a tail node always has kOutput).
    if ((FlagsOf(cur) & kOutput) == 0 && OutputOf(cur) == nullptr) [[likely]] {
      continue;
    }
    for (const Node* reporting = cur; reporting != nullptr; reporting = OutputOf(reporting)) {
      const uint8_t flags = FlagsOf(reporting);
      const uint8_t* matchEnd;
      if ((flags & kTail) != 0) {
        const uint32_t tailLength = TailLengthOf(reporting);
        if (static_cast<size_t>(textEnd - at - 1) < tailLength ||
            std::memcmp(at + 1, TailOf(reporting), tailLength) != 0) {
          continue;
        }
        matchEnd = at + 1 + tailLength;
        at += tailLength;  // the scan goes on after the tail
      } else if ((flags & kOutput) != 0) {
        matchEnd = at + 1;
      } else {
        continue;
      }
      keep();  // the callback, or without one the caller, finds the scan's node
      if (callback == nullptr) {
        return true;
      }
      const uint32_t patternLength = PatternLengthOf(reporting);
      const bool beganBefore = patternLength > static_cast<size_t>(matchEnd - text);
      const uint8_t* matchBegin = beganBefore ? nullptr : matchEnd - patternLength;
      if (!callback(beganBefore ? nullptr : text, textEnd, matchBegin, matchEnd, ValueOf(reporting),
                    user)) {
        return true;
      }
      found = true;
    }
  }
  keep();
  return found;
}

}  // namespace Tarnel::Collections

#include "collections/automata.h"
#include "tests/support/naive_search.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "module/base/allocator.h"
#include "tests/support/peak_allocator.h"
#include "tools/vorn-host/driver/counting_allocator.h"

namespace {

using Automaton = Tarnel::Collections::Automata<bool>;
using Node = Automaton::Node;

using Match = Vorn::Testing::PatternMatch;

struct Collector {
  const uint8_t* text = nullptr;
  std::vector<Match> matches;
  size_t stopAfter = SIZE_MAX;
  bool textBeginWasNull = false;
};

bool Collect(const uint8_t* textBegin, const uint8_t* textEnd, const uint8_t* matchBegin,
             const uint8_t* matchEnd, bool value, void* user) {
  auto* collector = static_cast<Collector*>(user);
  (void)textEnd;
  collector->textBeginWasNull = collector->textBeginWasNull || textBegin == nullptr;
  collector->matches.push_back(Match{matchBegin == nullptr ? -1 : matchBegin - collector->text,
                                     matchEnd - collector->text, value});
  return collector->matches.size() < collector->stopAfter;
}

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Keeps the pattern texts alive while the automaton is built.
struct Patterns {
  explicit Patterns(std::vector<std::pair<std::string, bool>> list) : texts(std::move(list)) {
    for (const auto& [text, value] : texts) {
      items.push_back(
          Automaton::PatternItem{Bytes(text), static_cast<uint32_t>(text.size()), value});
    }
  }
  Patterns(std::initializer_list<const char*> list) {
    for (const char* text : list) {
      texts.emplace_back(text, true);
    }
    for (const auto& [text, value] : texts) {
      items.push_back(
          Automaton::PatternItem{Bytes(text), static_cast<uint32_t>(text.size()), value});
    }
  }
  std::vector<std::pair<std::string, bool>> texts;
  std::vector<Automaton::PatternItem> items;
};

bool BuildFrom(Automaton& automaton, const Patterns& patterns) {
  return automaton.Build(patterns.items.data(), static_cast<uint32_t>(patterns.items.size()));
}

// Searches the first `length` bytes of `text` (all of it by default): a prefix
// of a longer buffer, whose bytes beyond `length` the search must not use.
std::vector<Match> SearchAll(const Automaton& automaton, const std::string& text,
                             bool* result = nullptr, size_t length = std::string::npos) {
  Collector collector;
  collector.text = Bytes(text);
  const bool found =
      automaton.Search(Bytes(text), static_cast<uint32_t>(std::min(length, text.size())),
                       &collector, nullptr);
  if (result != nullptr) {
    *result = found;
  }
  return collector.matches;
}

// The node reached from the root along `path`, or null.
Node* NodeAt(const Automaton& automaton, const std::string& path) {
  Node* node = automaton.Root();
  for (const char byte : path) {
    if (node == nullptr) {
      return nullptr;
    }
    node = automaton.ChildOn(node, static_cast<uint8_t>(byte));
  }
  return node;
}

size_t OffsetOf(const Automaton& automaton, const Node* node) {
  return static_cast<size_t>(reinterpret_cast<const unsigned char*>(node) - automaton.Buffer());
}

// Symbol ids index every child array: a byte given the wrong id, or one in no
// pattern given one, would send the search down the wrong edge.
TEST(AutomatonBuild, AssignsSymbolsInOrderOfFirstAppearance) {
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns{"ba", "ab"}));
  EXPECT_EQ(automaton.SymbolOf('b'), 0);
  EXPECT_EQ(automaton.SymbolOf('a'), 1);
  EXPECT_EQ(automaton.SymbolOf('c'), -1);
  EXPECT_EQ(automaton.SymbolCount(), 2u);
}

// Nothing to compile must leave no automaton, and a second Build must leave
// the first one's buffer and matches as they were.
TEST(AutomatonBuild, RefusesEmptyInputAndASecondBuild) {
  Automaton none(Collect);
  EXPECT_FALSE(none.Build(nullptr, 0));
  EXPECT_EQ(none.Root(), nullptr);
  Automaton empties(Collect);
  EXPECT_FALSE(BuildFrom(empties, Patterns{"", ""}));
  EXPECT_EQ(empties.Root(), nullptr);
  EXPECT_FALSE(empties.Search(Bytes("x"), 1, nullptr));

  Automaton once(Collect);
  ASSERT_TRUE(BuildFrom(once, Patterns{"a"}));
  const unsigned char* buffer = once.Buffer();
  EXPECT_FALSE(BuildFrom(once, Patterns{"b"}));
  EXPECT_EQ(once.Buffer(), buffer);
  EXPECT_EQ(SearchAll(once, "ab"), (std::vector<Match>{{0, 1, true}}));
}

// A pattern inserted after a longer one that it prefixes must turn the shared
// node into an output node without losing the longer pattern below it.
TEST(AutomatonBuild, APrefixInsertedLaterKeepsTheLongerPattern) {
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns{"abc", "ab"}));
  const Node* ab = NodeAt(automaton, "ab");
  ASSERT_NE(ab, nullptr);
  EXPECT_TRUE(Automaton::FlagsOf(ab) & Automaton::kOutput);
  EXPECT_EQ(Automaton::PatternLengthOf(ab), 2u);
  ASSERT_NE(NodeAt(automaton, "abc"), nullptr);
  EXPECT_EQ(SearchAll(automaton, "abc"), (std::vector<Match>{{0, 2, true}, {0, 3, true}}));
}

// A pattern listed twice must be one node holding the value listed last, not
// two matches or the first value.
TEST(AutomatonBuild, ADuplicatePatternKeepsItsLastValue) {
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns({{"dup", false}, {"dup", true}})));
  EXPECT_EQ(SearchAll(automaton, "dup"), (std::vector<Match>{{0, 3, true}}));
}

// A failure link to any suffix but the longest one found in the trie makes
// the search miss matches that overlap.
TEST(AutomatonBuild, LinksFollowTheLongestProperSuffix) {
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns{"he", "she", "his", "hers"}));
  const Node* she = NodeAt(automaton, "she");
  const Node* he = NodeAt(automaton, "he");
  ASSERT_NE(she, nullptr);
  EXPECT_EQ(Automaton::FailOf(she), he);
  EXPECT_EQ(Automaton::OutputOf(she), he);
  EXPECT_EQ(Automaton::FailOf(NodeAt(automaton, "hers")), NodeAt(automaton, "s"));
  for (const char* first : {"h", "s"}) {
    EXPECT_EQ(Automaton::FailOf(NodeAt(automaton, first)), automaton.Root()) << first;
  }
  EXPECT_EQ(Automaton::FailOf(automaton.Root()), nullptr);
  // Nothing here may be compressed: every chain meets a failure target.
  for (const char* path : {"h", "he", "her", "hers", "hi", "his", "s", "sh", "she"}) {
    EXPECT_FALSE(Automaton::FlagsOf(NodeAt(automaton, path)) & Automaton::kTail) << path;
  }
}

// The buffer is the automaton: a layout that drifts from the records' sizes
// reads fields out of the wrong bytes.
TEST(AutomatonCompaction, LaysOutTheBufferBreadthFirst) {
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns{"abc", "xyz"}));
  EXPECT_EQ(automaton.SymbolCount(), 6u);
  EXPECT_EQ(automaton.BufferSize(), 164u);
  EXPECT_EQ(static_cast<const void*>(automaton.Root()), automaton.Buffer());
  EXPECT_FALSE(Automaton::FlagsOf(automaton.Root()) & Automaton::kCompact);
  const struct {
    const char* path;
    size_t offset;
    const char* tail;
  } tails[] = {{"a", 74, "bc"}, {"x", 119, "yz"}};
  for (const auto& expected : tails) {
    const Node* node = NodeAt(automaton, expected.path);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(OffsetOf(automaton, node), expected.offset);
    EXPECT_EQ(Automaton::FlagsOf(node),
              Automaton::kOutput | Automaton::kTail | Automaton::kCompact);
    EXPECT_EQ(Automaton::PatternLengthOf(node), 3u);
    ASSERT_EQ(Automaton::TailLengthOf(node), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Automaton::TailOf(node)), 2),
              expected.tail);
    EXPECT_EQ(OffsetOf(automaton, reinterpret_cast<const Node*>(Automaton::TailOf(node))),
              expected.offset + 43);
  }
}

// A chain compressed into a tail while some pattern ends inside it or some
// failure link points into it would lose matches.
TEST(AutomatonCompaction, CompressesOnlyChainsThatNoPatternEntersOrLeaves) {
  const struct {
    Patterns patterns;
    const char* tailAt;  // null: no tail anywhere
    uint32_t tailLength;
    uint32_t bufferSize;
  } cases[] = {
      {Patterns{"he", "she"}, nullptr, 0, 0},
      {Patterns{"q"}, nullptr, 0, 26 + 31},
      {Patterns{"ab", "abcd"}, "abc", 1, 0},
  };
  for (const auto& test : cases) {
    Automaton automaton(Collect);
    ASSERT_TRUE(BuildFrom(automaton, test.patterns));
    if (test.bufferSize != 0) {
      EXPECT_EQ(automaton.BufferSize(), test.bufferSize);
    }
    // Walk every node breadth first through the buffer.
    std::vector<const Node*> nodes = {automaton.Root()};
    std::vector<std::string> paths = {""};
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (int byte = 0; byte < 256; ++byte) {
        if (const Node* child = automaton.ChildOn(nodes[i], static_cast<uint8_t>(byte))) {
          nodes.push_back(child);
          paths.push_back(paths[i] + static_cast<char>(byte));
        }
      }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      const bool isTail = Automaton::FlagsOf(nodes[i]) & Automaton::kTail;
      EXPECT_EQ(isTail, test.tailAt != nullptr && paths[i] == test.tailAt) << paths[i];
      if (isTail) {
        EXPECT_EQ(Automaton::TailLengthOf(nodes[i]), test.tailLength);
        EXPECT_EQ(Automaton::PatternLengthOf(nodes[i]), 4u);
      }
    }
  }
  Automaton one(Collect);
  ASSERT_TRUE(BuildFrom(one, Patterns{"q"}));
  EXPECT_TRUE(Automaton::FlagsOf(one.Root()) & Automaton::kCompact);
  EXPECT_EQ(Automaton::FlagsOf(NodeAt(one, "q")), Automaton::kOutput | Automaton::kCompact);
}

// A node with all 256 bytes as children must keep a full child array: a
// count that wrapped at 256 would make it compact and lose its children.
TEST(AutomatonCompaction, KeepsANodeWithEveryByteAsChild) {
  std::vector<std::pair<std::string, bool>> list;
  std::string text;
  for (int byte = 255; byte >= 0; --byte) {
    list.emplace_back(std::string(1, static_cast<char>(byte)), byte % 2 == 0);
    text += static_cast<char>(byte);
  }
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, Patterns(list)));
  EXPECT_EQ(automaton.SymbolCount(), 256u);
  EXPECT_FALSE(Automaton::FlagsOf(automaton.Root()) & Automaton::kCompact);
  const std::vector<Match> matches = SearchAll(automaton, text);
  ASSERT_EQ(matches.size(), 256u);
  for (int64_t i = 0; i < 256; ++i) {
    EXPECT_EQ(matches[static_cast<size_t>(i)], (Match{i, i + 1, (255 - i) % 2 == 0}));
  }
}

// Every occurrence, overlapping ones included, must be reported once, in the
// order of its last byte, and a near miss must report nothing.
TEST(AutomatonSearch, ReportsEveryOccurrenceInOrder) {
  const struct {
    Patterns patterns;
    std::string text;
    std::vector<Match> expected;
  } cases[] = {
      {Patterns{"he", "she", "his", "hers"}, "ushers", {{1, 4, true}, {2, 4, true}, {2, 6, true}}},
      {Patterns{"abc", "xyz"}, "zabcx", {{1, 4, true}}},
      {Patterns{"abc", "xyz"}, "abd", {}},
      {Patterns{"abc", "xyz"}, "ab", {}},
      {Patterns{"abc", "xyz"}, "aabcxyz", {{1, 4, true}, {4, 7, true}}},
      {Patterns{"he"}, "h-e", {}},
      {Patterns{"he"}, "", {}},
      {Patterns{"aa"}, "aaaa", {{0, 2, true}, {1, 3, true}, {2, 4, true}}},
  };
  for (const auto& test : cases) {
    Automaton automaton(Collect);
    ASSERT_TRUE(BuildFrom(automaton, test.patterns));
    bool found = false;
    EXPECT_EQ(SearchAll(automaton, test.text, &found), test.expected) << test.text;
    EXPECT_EQ(found, !test.expected.empty()) << test.text;
  }
}

// A callback that asks to stop must get no further match, and an automaton
// without a callback must still say whether anything matched.
TEST(AutomatonSearch, StopsWhenTheCallbackSaysSoOrIsMissing) {
  const Patterns patterns{"he", "she", "his", "hers"};
  Automaton automaton(Collect);
  ASSERT_TRUE(BuildFrom(automaton, patterns));
  const std::string text = "ushers";
  Collector collector;
  collector.text = Bytes(text);
  collector.stopAfter = 1;
  EXPECT_TRUE(automaton.Search(Bytes(text), 6, &collector));
  EXPECT_EQ(collector.matches, (std::vector<Match>{{1, 4, true}}));

  Automaton silent(nullptr);
  ASSERT_TRUE(BuildFrom(silent, patterns));
  EXPECT_TRUE(silent.Search(Bytes("ushers"), 6, nullptr));
  EXPECT_FALSE(silent.Search(Bytes("xyz"), 3, nullptr));

  Automaton unbuilt(Collect);
  Collector untouched;
  EXPECT_FALSE(unbuilt.Search(Bytes("he"), 2, &untouched));
  EXPECT_TRUE(untouched.matches.empty());
}

// A scan resumed across texts must report a match that began in the earlier
// text, without a begin, and must not invent one for a tail cut by the break;
// a call that finds nothing must hand its node on as well.
TEST(AutomatonSearch, ResumesAScanAcrossTexts) {
  struct Piece {
    std::string text;
    bool found;
    std::vector<Match> matches;  // offsets from this piece
    bool textBeginWasNull;
  };
  const struct {
    Patterns patterns;
    std::vector<Piece> pieces;
  } cases[] = {
      {Patterns{"he", "she", "his", "hers"},
       {{"she", true, {{0, 3, true}, {1, 3, true}}, false}, {"rs", true, {{-1, 2, true}}, true}}},
      {Patterns{"he", "she", "his", "hers"},
       {{"ush", false, {}, false},
        {"ers", true, {{-1, 1, true}, {-1, 1, true}, {-1, 3, true}}, true}}},
      {Patterns{"abc"}, {{"ab", false, {}, false}, {"c", false, {}, false}}},
  };
  for (const auto& test : cases) {
    Automaton automaton(Collect);
    ASSERT_TRUE(BuildFrom(automaton, test.patterns));
    Node* state = automaton.Root();
    for (const Piece& piece : test.pieces) {
      Collector collector;
      collector.text = Bytes(piece.text);
      EXPECT_EQ(automaton.Search(Bytes(piece.text), static_cast<uint32_t>(piece.text.size()),
                                 &collector, &state),
                piece.found)
          << piece.text;
      EXPECT_EQ(collector.matches, piece.matches) << piece.text;
      EXPECT_EQ(collector.textBeginWasNull, piece.textBeginWasNull) << piece.text;
    }
  }
}

// Any fault of the links, the tails or the layout shows as a match that a
// naive search over the same random patterns and texts reports differently.
TEST(AutomatonSearch, AgreesWithANaiveSearchOnRandomPatterns) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&random](uint32_t low, uint32_t high) {
      return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    // Mostly tiny alphabets, so that overlaps and shared prefixes are common;
    // now and then every byte value.
    const uint32_t alphabetSize = seed % 10 == 0 ? 256 : pick(1, 4);
    const bool longPatterns = seed % 7 == 0;
    const auto randomText = [&](uint32_t length) {
      std::string text;
      for (uint32_t i = 0; i < length; ++i) {
        text +=
            static_cast<char>(alphabetSize == 256 ? pick(0, 255) : 'a' + pick(0, alphabetSize - 1));
      }
      return text;
    };
    std::vector<std::pair<std::string, bool>> list;
    const uint32_t count = pick(1, 25);
    for (uint32_t i = 0; i < count; ++i) {
      list.emplace_back(randomText(longPatterns ? pick(1, 60) : pick(0, 6)), pick(0, 1) == 1);
    }
    const Patterns patterns(list);
    Automaton automaton(Collect);
    const bool anyByte =
        std::any_of(list.begin(), list.end(), [](const auto& item) { return !item.first.empty(); });
    ASSERT_EQ(BuildFrom(automaton, patterns), anyByte) << "seed " << seed;
    if (!anyByte) {
      continue;
    }
    for (int round = 0; round < 5; ++round) {
      std::string text = randomText(pick(0, 300));
      if (round == 0 && !list[0].first.empty()) {
        text += list[0].first + list[0].first;  // make sure something occurs
      }
      ASSERT_EQ(SearchAll(automaton, text), Vorn::Testing::NaiveSearch(list, text))
          << "seed " << seed << " round " << round;
      // A prefix of the same buffer, whose continuation may complete a
      // pattern that the prefix alone does not hold.
      for (int cut = 0; cut < 3 && !text.empty(); ++cut) {
        const size_t length = pick(0, static_cast<uint32_t>(text.size()) - 1);
        ASSERT_EQ(SearchAll(automaton, text, nullptr, length),
                  Vorn::Testing::NaiveSearch(list, text.substr(0, length)))
            << "seed " << seed << " round " << round << " prefix " << length;
      }
    }
  }
}

// The scan's node is kept in locals and handed back through `state` only on
// the way out: a state left behind at a stop, or one the search never hands
// back, would make a scan resumed after each stop differ from one whole scan.
TEST(AutomatonSearch, ResumesWhereAStopLeftTheScan) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&random](uint32_t low, uint32_t high) {
      return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    const uint32_t alphabetSize = pick(1, 4);
    const auto randomText = [&](uint32_t length) {
      std::string text;
      for (uint32_t i = 0; i < length; ++i) {
        text += static_cast<char>('a' + pick(0, alphabetSize - 1));
      }
      return text;
    };
    std::vector<std::pair<std::string, bool>> list;
    for (uint32_t i = pick(1, 12); i > 0; --i) {
      list.emplace_back(randomText(pick(1, seed % 5 == 0 ? 12 : 4)), true);
    }
    const Patterns patterns(list);
    Automaton automaton(Collect);
    ASSERT_TRUE(BuildFrom(automaton, patterns)) << "seed " << seed;
    Automaton silent(nullptr);
    ASSERT_TRUE(BuildFrom(silent, patterns)) << "seed " << seed;
    const std::string text = randomText(pick(0, 80)) + list[0].first + randomText(pick(0, 6));
    // One whole scan, of which a scan that stops at each report and goes on
    // from the byte after it sees the first report of each end.
    std::vector<Match> firstOfEachEnd;
    for (const Match& match : SearchAll(automaton, text)) {
      if (firstOfEachEnd.empty() || firstOfEachEnd.back().end != match.end) {
        firstOfEachEnd.push_back(match);
      }
    }
    // The same scan without a callback stops at the same byte: its state
    // must be the same node of its own (identical) buffer.
    std::vector<Match> resumed;
    Node* state = automaton.Root();
    Node* silentState = silent.Root();
    size_t from = 0;
    while (from < text.size()) {
      Collector collector;
      collector.text = Bytes(text) + from;
      collector.stopAfter = 1;
      const auto rest = static_cast<uint32_t>(text.size() - from);
      const bool found = automaton.Search(Bytes(text) + from, rest, &collector, &state);
      ASSERT_EQ(silent.Search(Bytes(text) + from, rest, nullptr, &silentState), found)
          << "seed " << seed;
      ASSERT_EQ(OffsetOf(silent, silentState), OffsetOf(automaton, state)) << "seed " << seed;
      if (!found) {
        break;
      }
      ASSERT_EQ(collector.matches.size(), 1u) << "seed " << seed;
      Match match = collector.matches[0];
      match.end += static_cast<int64_t>(from);
      // A match that began before the text of its call has no begin.
      match.begin = match.begin < 0 ? -1 : match.begin + static_cast<int64_t>(from);
      resumed.push_back(match);
      from = static_cast<size_t>(match.end);
    }
    // Both end where one whole scan ends.
    Node* whole = automaton.Root();
    Collector all;
    all.text = Bytes(text);
    automaton.Search(Bytes(text), static_cast<uint32_t>(text.size()), &all, &whole);
    EXPECT_EQ(state, whole) << "seed " << seed;
    EXPECT_EQ(OffsetOf(silent, silentState), OffsetOf(automaton, whole)) << "seed " << seed;
    for (size_t i = 0; i < resumed.size() && i < firstOfEachEnd.size(); ++i) {
      if (resumed[i].begin < 0 &&
          firstOfEachEnd[i].begin < static_cast<int64_t>(i == 0 ? 0 : resumed[i - 1].end)) {
        resumed[i].begin = firstOfEachEnd[i].begin;
      }
    }
    EXPECT_EQ(resumed, firstOfEachEnd) << "seed " << seed << " text " << text;
  }
}

// The buffer with every pointer replaced by its offset + 1 (null stays 0), so
// that two builds of one set compare byte for byte wherever they were placed.
std::vector<uint8_t> RelocatedImage(const Automaton& automaton) {
  const unsigned char* base = automaton.Buffer();
  std::vector<uint8_t> image(base, base + automaton.BufferSize());
  const auto relocate = [&](size_t at) {
    uint64_t pointer;
    std::memcpy(&pointer, base + at, sizeof pointer);
    if (pointer != 0) {
      pointer = pointer - reinterpret_cast<uint64_t>(base) + 1;
    }
    std::memcpy(image.data() + at, &pointer, sizeof pointer);
  };
  size_t cursor = 0;
  while (cursor < image.size()) {
    const uint8_t flags = base[cursor + offsetof(Automaton::PlainRecord, flags)];
    relocate(cursor + offsetof(Automaton::PlainRecord, children));
    relocate(cursor + offsetof(Automaton::PlainRecord, fail));
    relocate(cursor + offsetof(Automaton::PlainRecord, output));
    if (flags & Automaton::kTail) {
      relocate(cursor + offsetof(Automaton::TailRecord, tail));
      uint32_t tailLength;
      std::memcpy(&tailLength, base + cursor + offsetof(Automaton::TailRecord, tailLength),
                  sizeof tailLength);
      cursor += sizeof(Automaton::TailRecord) + tailLength;
    } else {
      cursor += flags & Automaton::kOutput ? sizeof(Automaton::OutputRecord)
                                           : sizeof(Automaton::PlainRecord);
    }
    if (!(flags & Automaton::kCompact)) {
      for (uint32_t symbol = 0; symbol < automaton.SymbolCount(); ++symbol) {
        relocate(cursor + symbol * sizeof(void*));
      }
      cursor += automaton.SymbolCount() * sizeof(void*);
    }
  }
  return image;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const uint8_t byte : bytes) {
    hash = (hash ^ byte) * 1099511628211ull;
  }
  return hash;
}

// Pattern sets that exercise every shape of the build: shared prefixes,
// suffix links deep into the trie, compressed and uncompressed chains, a node
// with all 256 children, long patterns and path lists. Generated from the raw
// output of mt19937, which the language fixes, so the sets are the same on
// every platform.
std::vector<std::pair<std::string, bool>> GoldenSet(uint32_t which) {
  std::mt19937 engine(which);
  const auto random = [&engine] { return static_cast<uint32_t>(engine()); };
  std::vector<std::pair<std::string, bool>> list;
  const auto randomText = [&](uint32_t length, uint32_t alphabetSize) {
    std::string text;
    for (uint32_t i = 0; i < length; ++i) {
      text +=
          static_cast<char>(alphabetSize == 256 ? random() % 256 : 'a' + random() % alphabetSize);
    }
    return text;
  };
  switch (which) {
    case 0:
      return {{"abc", true}, {"xyz", true}};
    case 1:
      return {{"he", true},    {"she", false}, {"his", true},  {"hers", false}, {"ab", true},
              {"abcd", false}, {"abc", true},  {"dup", false}, {"dup", true},   {"q", true}};
    case 2:
      for (int byte = 255; byte >= 0; --byte) {
        list.emplace_back(std::string(1, static_cast<char>(byte)), byte % 3 == 0);
        list.emplace_back(std::string(1, static_cast<char>(byte)) + "tail" +
                              std::to_string(byte % 7),
                          byte % 2 == 0);
      }
      return list;
    case 3:
    case 4:
    case 5:
      for (uint32_t i = 0; i < 300; ++i) {
        // Drawn one after the other: the order in which a call's arguments are
        // evaluated differs between compilers. The value comes first, as when
        // the golden images were taken.
        const bool value = random() % 2 == 0;
        list.emplace_back(randomText(1 + random() % 8, 2 + which), value);
      }
      return list;
    case 6:
      for (uint32_t i = 0; i < 40; ++i) {
        const bool value = random() % 2 == 0;
        list.emplace_back(randomText(1 + random() % 200, 256), value);
      }
      list.emplace_back(randomText(8192, 256), true);
      return list;
    case 7: {
      static const char* const kWords[] = {"home",   "users", "docs",    "projects",
                                           "photos", "2024",  "archive", "taxes",
                                           "music",  "work",  "shared"};
      for (uint32_t i = 0; i < 2000; ++i) {
        std::string path;
        for (uint32_t depth = 2 + random() % 4; depth > 0; --depth) {
          path += "/";
          path += kWords[random() % (sizeof kWords / sizeof kWords[0])];
          path += std::to_string(random() % 30);
        }
        list.emplace_back(path, random() % 5 != 0);
      }
      return list;
    }
    default:
      return {{"/" + std::string(3000, 'd'), true},
              {"/" + std::string(1000, 'd') + "/x", false},
              {"zz" + std::string(500, 'y'), true},
              {"zz", false}};
  }
}

// A change to the build that drifts from the layout the search and every
// earlier build agree on (an order, a flag, a link, a size) changes the
// image: the hashes were taken from the builder that first laid it out.
TEST(AutomatonCompaction, BuildsTheSameBufferAsEver) {
  const struct {
    uint32_t set;
    uint32_t bufferSize;
    uint64_t hash;
  } cases[] = {
      {0, 164, 0xa53a87f7f1390f56ull},    {1, 692, 0x263d993a30319bf7ull},
      {2, 44570, 0xcc57ca46611dc8e8ull},  {3, 22788, 0x44bbea9a8ccd0922ull},
      {4, 25434, 0xa67bad60f6e3f774ull},  {5, 29355, 0x38bcd5c6ba1f73e3ull},
      {6, 328756, 0x42b3e559ca6485c9ull}, {7, 1129290, 0x75d32db66ba6ff34ull},
      {8, 28830, 0xe16490f950247064ull},
  };
  for (const auto& test : cases) {
    const Patterns patterns(GoldenSet(test.set));
    Automaton automaton(Collect);
    ASSERT_TRUE(BuildFrom(automaton, patterns)) << "set " << test.set;
    const uint64_t hash = Fnv1a(RelocatedImage(automaton));
    EXPECT_EQ(automaton.BufferSize(), test.bufferSize) << "set " << test.set;
    EXPECT_EQ(hash, test.hash) << "set " << test.set;
  }
}

// Running out of memory at any point of a build must give false and give every
// block back, so that the filter can drop the list and go on.
TEST(AutomatonBuild, FailsCleanlyAtEveryAllocation) {
  const Patterns patterns{"he", "she", "his", "hers", "abc", "xyz", "ab", "abcd", "q"};
  bool built = false;
  for (int64_t granted = 0; !built; ++granted) {
    Vorn::HostTool::CountingAllocator allocator;
    allocator.FailAfter(granted);
    Vorn::Module::SetHostAllocator(&allocator);
    {
      Automaton automaton(Collect);
      built = BuildFrom(automaton, patterns);
      if (built) {
        EXPECT_EQ(allocator.LiveBlocks(), 1u);  // the one buffer
        EXPECT_EQ(SearchAll(automaton, "ushers").size(), 3u);
      } else {
        EXPECT_EQ(allocator.LiveBlocks(), 0u) << "after " << granted << " blocks";
        EXPECT_EQ(automaton.Root(), nullptr);
      }
    }
    Vorn::Module::SetHostAllocator(nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    ASSERT_LT(granted, 10000);
  }
}

// A build that gives every trie node a child array of the whole alphabet
// needs hundreds of times the buffer it makes for a long pattern over many
// byte values; the build's working sets must stay within a few buffers.
TEST(AutomatonBuild, PeaksWithinFourBuffers) {
  std::mt19937 engine(11);
  std::string random;
  for (int i = 0; i < (64 << 10); ++i) {
    random += static_cast<char>(engine() % 256);
  }
  const struct {
    const char* name;
    std::vector<std::pair<std::string, bool>> list;
  } cases[] = {
      {"one long pattern over every byte", {{random, true}}},
      {"short patterns over every byte", GoldenSet(6)},
      {"paths", GoldenSet(7)},
      {"shared prefixes and suffixes", GoldenSet(3)},
  };
  for (const auto& test : cases) {
    const Patterns patterns(test.list);
    Vorn::Testing::PeakAllocator allocator;
    Vorn::Module::SetHostAllocator(&allocator);
    {
      Automaton automaton(Collect);
      EXPECT_TRUE(BuildFrom(automaton, patterns)) << test.name;
      EXPECT_EQ(allocator.LiveBytes(), automaton.BufferSize()) << test.name;
      EXPECT_LE(allocator.PeakBytes(), 4ull * automaton.BufferSize()) << test.name;
    }
    Vorn::Module::SetHostAllocator(nullptr);
  }
}

// Patterns as long as the longest path must build, and be freed after a
// failure, without recursing once per byte: run on a thread with a small stack.
TEST(AutomatonBuild, HandlesPatternsOfThirtyTwoKibibytesOnASmallStack) {
  struct Run {
    bool built = false;
    bool failedCleanly = false;
    int64_t failures = 0;  // allocations that failed before a build completed
    size_t matches = 0;
  } run;
  const auto body = [](void* argument) -> void* {
    auto* result = static_cast<Run*>(argument);
    const std::string longPath = "/" + std::string(32767, 'd');
    const std::string branch = "/" + std::string(20000, 'd') + "/x";
    const Patterns patterns{longPath.c_str(), branch.c_str()};
    {
      Automaton automaton(Collect);
      result->built = BuildFrom(automaton, patterns);
      result->matches = SearchAll(automaton, longPath + "/file").size();
    }
    // Every allocation of the build fails once, the working sets' growth
    // among them, until one build completes.
    result->failedCleanly = true;
    for (int64_t granted = 0; granted < 1000; ++granted) {
      Vorn::HostTool::CountingAllocator allocator;
      allocator.FailAfter(granted);
      Vorn::Module::SetHostAllocator(&allocator);
      bool built = false;
      {
        Automaton automaton(Collect);
        built = BuildFrom(automaton, patterns);
        result->failedCleanly = result->failedCleanly && (built || allocator.LiveBlocks() == 0);
      }
      Vorn::Module::SetHostAllocator(nullptr);
      if (built) {
        result->failures = granted;
        break;
      }
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(run.built);
  EXPECT_EQ(run.matches, 1u);
  EXPECT_TRUE(run.failedCleanly);
  EXPECT_GT(run.failures, 0);
}

}  // namespace

// The automaton against a naive search: random pattern sets and texts, every
// match compared in order, over the whole text and over a prefix of it whose
// continuation the search must not read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "collections/automata.h"
#include "tests/support/naive_search.h"

namespace {

using Automaton = Tarnel::Collections::Automata<bool>;

using Match = Vorn::Testing::PatternMatch;

// Reaches Collect through its untyped user pointer. text is the base that turns match pointers
// into offsets.
struct Found {
  const uint8_t* text;
  std::vector<Match> matches;
};

bool Collect(const uint8_t*, const uint8_t*, const uint8_t* matchBegin, const uint8_t* matchEnd,
             bool value, void* user) {
  auto* found = static_cast<Found*>(user);
  // A null matchBegin is recorded as -1, since it has no offset from text.
  found->matches.push_back(
      Match{matchBegin == nullptr ? -1 : matchBegin - found->text, matchEnd - found->text, value});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A small alphabet makes shared prefixes and overlaps common; 0 keeps every
  // byte as it came.
  const auto alphabet = input.ConsumeIntegralInRange<uint8_t>(0, 4);
  const auto map = [alphabet](std::string text) {
    if (alphabet != 0) {
      for (char& byte : text) {
        // Without the cast, a negative char could give a negative remainder. With alphabet 3, byte
        // 0xFF counts as 255, and 255 % 3 = 0 gives 'a'.
        byte = static_cast<char>('a' + static_cast<uint8_t>(byte) % alphabet);
      }
    }
    return text;
  };
  std::vector<std::pair<std::string, bool>> patterns;
  const auto count = input.ConsumeIntegralInRange<uint32_t>(1, 24);
  for (uint32_t i = 0; i < count; ++i) {
    const bool value = input.ConsumeBool();
    patterns.emplace_back(map(input.ConsumeRandomLengthString(48)), value);
  }
  // Drawn before the text, which takes all the remaining input and would leave nothing for cut.
  const auto cut = input.ConsumeIntegral<uint16_t>();
  const std::string text = map(input.ConsumeRemainingBytesAsString());

  std::vector<Automaton::PatternItem> items;
  bool anyByte = false;
  for (const auto& [pattern, value] : patterns) {
    // Points into the strings held by patterns, which must not grow or change while items is in
    // use.
    items.push_back(Automaton::PatternItem{reinterpret_cast<const uint8_t*>(pattern.data()),
                                           static_cast<uint32_t>(pattern.size()), value});
    anyByte = anyByte || !pattern.empty();
  }
  Automaton automaton(Collect);
  // Build has to return true exactly when at least one pattern is non-empty.
  if (automaton.Build(items.data(), static_cast<uint32_t>(items.size())) != anyByte) {
    std::abort();
  }
  if (!anyByte) {
    return 0;
  }
  const auto bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The remainder keeps the second length below the full one: 10 bytes and cut 23 give 3. An empty
  // text uses 0, avoiding a modulo by zero.
  for (const size_t length : {text.size(), text.empty() ? size_t{0} : cut % text.size()}) {
    Found found{bytes, {}};
    const bool reported = automaton.Search(bytes, static_cast<uint32_t>(length), &found);
    const std::vector<Match> expected =
        Vorn::Testing::NaiveSearch(patterns, text.substr(0, length));
    // The return value is checked too: true exactly when a match is expected.
    if (found.matches != expected || reported != !expected.empty()) {
      std::abort();
    }
  }
  return 0;
}

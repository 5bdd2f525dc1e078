// The automaton against its references: build time and the build's peak
// memory beside the buffer it keeps; search time per path for growing pattern
// counts beside a plain full scan over the same buffer (what the layout itself
// costs) and a loop over the patterns. The automaton's search should stay
// nearly flat as the pattern count grows, and near the full scan.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collections/automata.h"
#include "module/base/allocator.h"
#include "tests/support/peak_allocator.h"

namespace {

using Automaton = Tarnel::Collections::Automata<bool>;

const char* const kWords[] = {"home",     "users",    "documents", "projects", "photos",
                              "archive",  "invoices", "2024",      "2025",     "reports",
                              "drafts",   "music",    "videos",    "backup",   "work",
                              "personal", "taxes",    "school",    "notes",    "shared"};

std::string RandomPath(std::mt19937& random, int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) {
    path += '/';
    path += kWords[random() % (sizeof kWords / sizeof kWords[0])];
    path += std::to_string(random() % 50);
  }
  return path;
}

struct Workload {
  std::vector<std::string> patterns;
  std::vector<std::string> texts;
};

Workload MakeWorkload(size_t patternCount) {
  std::mt19937 random(42);
  Workload workload;
  for (size_t i = 0; i < patternCount; ++i) {
    workload.patterns.push_back(RandomPath(random, 2 + static_cast<int>(random() % 3)));
  }
  for (size_t i = 0; i < 256; ++i) {
    // A quarter of the paths lie below a pattern.
    std::string text = i % 4 == 0 ? workload.patterns[random() % patternCount] : std::string();
    text += RandomPath(random, 3) + "/file" + std::to_string(i) + ".txt";
    workload.texts.push_back(text);
  }
  return workload;
}

std::vector<Automaton::PatternItem> Items(const std::vector<std::string>& patterns) {
  std::vector<Automaton::PatternItem> items;
  for (const std::string& pattern : patterns) {
    items.push_back(Automaton::PatternItem{reinterpret_cast<const uint8_t*>(pattern.data()),
                                           static_cast<uint32_t>(pattern.size()), true});
  }
  return items;
}

bool CountMatch(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, bool, void* user) {
  ++*static_cast<uint64_t*>(user);
  return true;
}

// Builds `items` once under a peak allocator and reports the peak beside the
// buffer; the timed builds then run on the plain heap.
void BuildAndReport(benchmark::State& state, const std::vector<Automaton::PatternItem>& items,
                    uint64_t patternBytes) {
  uint32_t bufferSize = 0;
  uint64_t peak = 0;
  {
    Vorn::Testing::PeakAllocator allocator;
    Vorn::Module::SetHostAllocator(&allocator);
    {
      Automaton automaton(CountMatch);
      if (automaton.Build(items.data(), static_cast<uint32_t>(items.size()))) {
        bufferSize = automaton.BufferSize();
      }
    }
    Vorn::Module::SetHostAllocator(nullptr);
    peak = allocator.PeakBytes();
  }
  if (bufferSize == 0) {
    state.SkipWithError("build failed");
    return;
  }
  for (auto _ : state) {
    Automaton automaton(CountMatch);
    benchmark::DoNotOptimize(automaton.Build(items.data(), static_cast<uint32_t>(items.size())));
  }
  state.counters["buffer_bytes"] = bufferSize;
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_buffer"] = static_cast<double>(peak) / bufferSize;
  state.counters["buffer_per_pattern_byte"] =
      static_cast<double>(bufferSize) / static_cast<double>(patternBytes);
}

void BM_AutomatonBuild(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  const auto items = Items(workload.patterns);
  uint64_t patternBytes = 0;
  for (const std::string& pattern : workload.patterns) {
    patternBytes += pattern.size();
  }
  BuildAndReport(state, items, patternBytes);
}

// One pattern of 1 MiB: random bytes (every byte value a symbol, links deep
// into the chain) or one path component repeated (a chain that becomes a
// tail).
void BM_AutomatonBuildLongPattern(benchmark::State& state) {
  std::mt19937 random(5);
  std::string pattern;
  for (size_t i = 0; i < (1u << 20); ++i) {
    pattern += state.range(0) == 0 ? static_cast<char>(random() % 256) : "/name"[i % 5];
  }
  state.SetLabel(state.range(0) == 0 ? "random bytes" : "repeated component");
  BuildAndReport(state, Items({pattern}), pattern.size());
}

// One built automaton per pattern count, searched by the automaton's own
// Search and by the full-scan reference alike: the same buffer at the same
// addresses, so that the two differ only in the code that walks it (at 10,000
// patterns the buffer is 5 MB, and where it lies decides how its pages share
// the caches).
struct SearchSubject {
  explicit SearchSubject(size_t patternCount)
      : workload(MakeWorkload(patternCount)), automaton(CountMatch) {
    const auto items = Items(workload.patterns);
    built = automaton.Build(items.data(), static_cast<uint32_t>(items.size()));
  }
  Workload workload;
  Automaton automaton;
  bool built = false;
};

const SearchSubject& SubjectFor(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<SearchSubject>> subjects;
  std::unique_ptr<SearchSubject>& subject = subjects[state.range(0)];
  if (subject == nullptr) {
    subject = std::make_unique<SearchSubject>(static_cast<size_t>(state.range(0)));
  }
  if (!subject->built) {
    state.SkipWithError("build failed");
  }
  return *subject;
}

void BM_AutomatonSearch(benchmark::State& state) {
  const SearchSubject& subject = SubjectFor(state);
  const Workload& workload = subject.workload;
  const Automaton& automaton = subject.automaton;
  uint64_t matches = 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = workload.texts[next++ % workload.texts.size()];
    automaton.Search(reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size()), &matches);
    bytes += static_cast<int64_t>(text.size());
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(bytes);
  state.SetLabel("per path");
}

// The same-layout reference: a plain scan of every byte through the built
// buffer, reading the records directly, with the textbook step (transition,
// else failure link) and every output on the way counted, and nothing else: no
// callback, no resumable state. It is what the layout costs; Search should
// stay close to it.
template <typename V>
V Field(const void* node, size_t offset) {
  V value;
  std::memcpy(&value, static_cast<const unsigned char*>(node) + offset, sizeof value);
  return value;
}

uint64_t FullScan(const Automaton& automaton, const int32_t* alphabet, const uint8_t* text,
                  size_t length) {
  using Node = Automaton::Node;
  using Plain = Automaton::PlainRecord;
  using Tail = Automaton::TailRecord;
  const auto transition = [](const Node* node, uint32_t symbol) -> const Node* {
    const uint8_t flags = Field<uint8_t>(node, offsetof(Plain, flags));
    const auto* children = Field<const Node*>(node, offsetof(Plain, children));
    if ((flags & Automaton::kCompact) != 0) {
      return Field<uint8_t>(node, offsetof(Plain, symbol)) == symbol ? children : nullptr;
    }
    return Field<const Node*>(children, symbol * sizeof(Node*));
  };
  const Node* const root = automaton.Root();
  const Node* node = root;
  uint64_t matches = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t symbol = alphabet[text[i]];
    if (symbol < 0) {
      node = root;
      continue;
    }
    const Node* next = transition(node, static_cast<uint32_t>(symbol));
    while (next == nullptr && node != root) {
      node = Field<const Node*>(node, offsetof(Plain, fail));
      next = transition(node, static_cast<uint32_t>(symbol));
    }
    if (next != nullptr) {
      node = next;
    }
    for (const Node* out = node; out != nullptr;
         out = Field<const Node*>(out, offsetof(Plain, output))) {
      const uint8_t flags = Field<uint8_t>(out, offsetof(Plain, flags));
      if ((flags & Automaton::kTail) != 0) {
        const auto tailLength = Field<uint32_t>(out, offsetof(Tail, tailLength));
        if (length - i - 1 >= tailLength &&
            std::memcmp(text + i + 1, Field<const uint8_t*>(out, offsetof(Tail, tail)),
                        tailLength) == 0) {
          ++matches;
          i += tailLength;
        }
      } else if ((flags & Automaton::kOutput) != 0) {
        ++matches;
      }
    }
  }
  return matches;
}

void BM_FullScanReference(benchmark::State& state) {
  const SearchSubject& subject = SubjectFor(state);
  const Workload& workload = subject.workload;
  const Automaton& automaton = subject.automaton;
  int32_t alphabet[256];
  for (int byte = 0; byte < 256; ++byte) {
    alphabet[byte] = automaton.SymbolOf(static_cast<uint8_t>(byte));
  }
  uint64_t matches = 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = workload.texts[next++ % workload.texts.size()];
    matches +=
        FullScan(automaton, alphabet, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    bytes += static_cast<int64_t>(text.size());
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(bytes);
  state.SetLabel("per path");
}

// The sorted-prefix reference: at every position of the path, every pattern
// that begins there, found by binary search in the sorted patterns. The
// greatest pattern not above the rest of the text is either a prefix of it
// (counted; shorter ones may be prefixes of that one) or shares a shorter
// prefix with it, below which the search goes on.
uint64_t SortedPrefixMatches(const std::vector<std::string>& sorted, std::string_view text) {
  uint64_t matches = 0;
  for (size_t start = 0; start < text.size(); ++start) {
    std::string_view key = text.substr(start);
    while (!key.empty()) {
      const auto above = std::upper_bound(sorted.begin(), sorted.end(), key,
                                          [](std::string_view k, const std::string& item) {
                                            return k < std::string_view(item);
                                          });
      if (above == sorted.begin()) {
        break;
      }
      const std::string_view item = *(above - 1);
      size_t common = 0;
      while (common < item.size() && common < key.size() && item[common] == key[common]) {
        ++common;
      }
      if (common == item.size()) {
        ++matches;
        key = item.substr(0, item.size() - 1);
      } else {
        key = key.substr(0, common);
      }
    }
  }
  return matches;
}

void BM_SortedPrefixSearch(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  std::vector<std::string> sorted = workload.patterns;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  uint64_t matches = 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = workload.texts[next++ % workload.texts.size()];
    matches += SortedPrefixMatches(sorted, text);
    bytes += static_cast<int64_t>(text.size());
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(bytes);
  state.SetLabel("per path");
}

// The reference: every pattern looked for in every path.
void BM_NaiveSearch(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  uint64_t matches = 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = workload.texts[next++ % workload.texts.size()];
    for (const std::string& pattern : workload.patterns) {
      for (size_t at = text.find(pattern); at != std::string::npos;
           at = text.find(pattern, at + 1)) {
        ++matches;
      }
    }
    bytes += static_cast<int64_t>(text.size());
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(bytes);
  state.SetLabel("per path");
}

BENCHMARK(BM_AutomatonBuild)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutomatonBuildLongPattern)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AutomatonSearch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FullScanReference)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SortedPrefixSearch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_NaiveSearch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

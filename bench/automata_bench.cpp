// The automaton against a loop over the patterns: build time, search time per
// path for growing pattern counts, and the buffer size per pattern byte. The
// automaton's search should stay nearly flat as the pattern count grows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collections/automata.h"

namespace {

using Automaton = Tarnel::Collections::Automata<bool>;

const char* const kWords[] = {"home",     "users",   "documents", "projects", "photos",
                              "archive",  "invoices", "2024",     "2025",     "reports",
                              "drafts",   "music",   "videos",    "backup",   "work",
                              "personal", "taxes",   "school",    "notes",    "shared"};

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

void BM_AutomatonBuild(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  const auto items = Items(workload.patterns);
  uint64_t patternBytes = 0;
  for (const std::string& pattern : workload.patterns) {
    patternBytes += pattern.size();
  }
  uint32_t bufferSize = 0;
  for (auto _ : state) {
    Automaton automaton(CountMatch);
    if (!automaton.Build(items.data(), static_cast<uint32_t>(items.size()))) {
      state.SkipWithError("build failed");
      break;
    }
    bufferSize = automaton.BufferSize();
  }
  state.counters["buffer_bytes"] = bufferSize;
  state.counters["buffer_per_pattern_byte"] =
      static_cast<double>(bufferSize) / static_cast<double>(patternBytes);
}

void BM_AutomatonSearch(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  const auto items = Items(workload.patterns);
  Automaton automaton(CountMatch);
  automaton.Build(items.data(), static_cast<uint32_t>(items.size()));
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

// The reference: every pattern looked for in every path.
void BM_NaiveSearch(benchmark::State& state) {
  const Workload workload = MakeWorkload(static_cast<size_t>(state.range(0)));
  uint64_t matches = 0;
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = workload.texts[next++ % workload.texts.size()];
    for (const std::string& pattern : workload.patterns) {
      for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        ++matches;
      }
    }
    bytes += static_cast<int64_t>(text.size());
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(bytes);
  state.SetLabel("per path");
}

BENCHMARK(BM_AutomatonBuild)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutomatonSearch)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_NaiveSearch)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

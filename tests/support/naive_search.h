#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The reference the automaton is checked against, in its tests and its fuzz
// target alike. Header-only: the fuzz target links no test support.
namespace Vorn::Testing {

// One occurrence of a pattern in a searched text.
struct PatternMatch {
  int64_t begin;  // offset from the searched text; -1: before it
  int64_t end;
  bool value;
  bool operator==(const PatternMatch&) const = default;
};

inline std::ostream& operator<<(std::ostream& stream, const PatternMatch& match) {
  return stream << "[" << match.begin << "," << match.end << (match.value ? ",T]" : ",F]");
}

// Every occurrence a textbook automaton reports, in its order: the naive
// reference looks at every end position and, there, at every pattern from the
// longest down. A pattern given twice keeps its last value; empty patterns
// match nothing.
inline std::vector<PatternMatch> NaiveSearch(
    const std::vector<std::pair<std::string, bool>>& patterns, const std::string& text) {
  std::map<std::string, bool> unique;
  for (const auto& [pattern, value] : patterns) {
    if (!pattern.empty()) {
      unique[pattern] = value;
    }
  }
  std::vector<std::pair<std::string, bool>> byLength(unique.begin(), unique.end());
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::vector<PatternMatch> matches;
  for (size_t end = 1; end <= text.size(); ++end) {
    for (const auto& [pattern, value] : byLength) {
      if (pattern.size() <= end &&
          text.compare(end - pattern.size(), pattern.size(), pattern) == 0) {
        matches.push_back(PatternMatch{static_cast<int64_t>(end - pattern.size()),
                                       static_cast<int64_t>(end), value});
      }
    }
  }
  return matches;
}

}  // namespace Vorn::Testing

// What the detector adds to the watch's work on a file: the profile of its
// first 64 KiB and the scoring of the change, against what the watch does for
// that file anyway: store_bench.cpp's SHA-256 and backups of the same sizes,
// in the same run. Random bytes (what encryption writes) and UTF-8 text (the
// one content the profile reads twice, to validate it) bound the profile's
// cost from both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/vorn-host/detect/content_profile.h"
#include "tools/vorn-host/detect/detector.h"

namespace {

using Vorn::HostTool::Activity;
using Vorn::HostTool::ContentProfile;
using Vorn::HostTool::Detector;
using Vorn::HostTool::DetectorSettings;
using Vorn::HostTool::kProfileBytes;
using Vorn::HostTool::ProfileOf;
using Vorn::HostTool::WriterIdentity;

enum DetectorContent { kRandomContent, kUtf8Text };

std::string DetectorContentOf(size_t size, int64_t content) {
  std::mt19937 generator(7);
  std::string bytes;
  bytes.reserve(size);
  if (content == kRandomContent) {
    while (bytes.size() < size) {
      bytes += static_cast<char>(generator() & 0xFF);
    }
  } else {
    static const char* kProse[] = {"Grüße ", "aus ", "Köln ", "und ", "東京 ", "the ", "fox\n"};
    while (bytes.size() < size) {
      bytes += kProse[generator() % 7];
    }
  }
  bytes.resize(size, ' ');
  return bytes;
}

// The watch's rewrites of one writer over 10,000 files in 100 folders, a
// millisecond apart: a group that keeps its records for the whole window.
class RewriteStream {
 public:
  RewriteStream() : detector(DetectorSettings{}) {
    for (int i = 0; i < 10000; ++i) {
      paths.push_back("/home/u/work/d" + std::to_string(i % 100) + "/file" + std::to_string(i) +
                      ".txt");
    }
  }
  void Take(const ContentProfile& before, const ContentProfile& after) {
    activity.kind = Activity::Kind::kRewritten;
    activity.time += 1000000;
    activity.path = paths[next++ % paths.size()];
    activity.before = before;
    activity.after = after;
    benchmark::DoNotOptimize(detector.Observe(activity, writer));
  }

 private:
  Detector detector;
  std::vector<std::string> paths;
  size_t next = 0;
  Activity activity;
  const WriterIdentity writer{4000, 3999, 3000, 1000, "/usr/bin/editor"};
};

// One file of `range(0)` bytes through the detector: its profile, then its
// change scored.
void BM_DetectorPerFile(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string content = DetectorContentOf(size, state.range(1));
  const ContentProfile before = ProfileOf(content.data(), std::min(size, kProfileBytes), size);
  RewriteStream stream;
  for (auto _ : state) {
    const ContentProfile after = ProfileOf(content.data(), std::min(size, kProfileBytes), size);
    stream.Take(before, after);
  }
  state.SetItemsProcessed(state.iterations());
}

// The profile alone.
void BM_DetectorProfile(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string content = DetectorContentOf(size, state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ProfileOf(content.data(), std::min(size, kProfileBytes), size));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::min(size, kProfileBytes)));
}

// The scoring alone, of a profile made once.
void BM_DetectorObserve(benchmark::State& state) {
  const std::string content = DetectorContentOf(16 << 10, kUtf8Text);
  const ContentProfile profile = ProfileOf(content.data(), content.size(), content.size());
  RewriteStream stream;
  for (auto _ : state) {
    stream.Take(profile, profile);
  }
}

void DetectorSizes(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t size : {4 << 10, 64 << 10, 1 << 20}) {
    for (const int64_t content : {kRandomContent, kUtf8Text}) {
      benchmark->Args({size, content});
    }
  }
  benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_DetectorPerFile)->Apply(DetectorSizes);
BENCHMARK(BM_DetectorProfile)->Apply(DetectorSizes);
BENCHMARK(BM_DetectorObserve)->Unit(benchmark::kMicrosecond);

}  // namespace

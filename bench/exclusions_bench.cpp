// The cost of one backup decision for an admitted and a refused path, with
// growing path lists and 100 extension patterns, beside the cost of bringing
// the path into its canonical form, which every decision pays first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "exclusions/canonical.h"
#include "exclusions/exclusions.h"
#include "host/tarnel/path.h"
#include "tools/vorn-host/settings.h"

namespace {

using Vorn::Backup::Exclusions;

std::string Folder(std::mt19937& random) {
  static const char* const kWords[] = {"projects", "clients", "archive", "shared", "teams",
                                       "finance",  "legal",   "media",   "public", "staff"};
  std::string path = "/srv";
  for (int i = 0; i < 3; ++i) {
    path += "/";
    path += kWords[random() % 10];
    path += std::to_string(random() % 100);
  }
  return path;
}

struct Decision {
  explicit Decision(int64_t pathPatterns) {
    setenv("HOME", "/home/bench", 1);
    std::mt19937 random(7);
    std::string paths;
    for (int64_t i = 0; i < pathPatterns; ++i) {
      const std::string folder = Folder(random);
      if (i == 0) {
        admitted = folder + "/Reports/Q3/summary.DOCX";
      }
      paths += folder + "|";
    }
    std::string extensions;
    for (int i = 0; i < 99; ++i) {
      extensions += "x" + std::to_string(i) + "|";
    }
    extensions += "docx";
    provider.SetString(Exclusions::kIncludePathsId, paths);
    provider.SetString(Exclusions::kIncludeExtensionsId, extensions);
    exclusions.Initialize(&provider);
    refused = "/home/bench/Downloads/installer/setup-" + std::to_string(pathPatterns) + ".exe";
  }
  Vorn::HostTool::SettingsProvider provider;
  Exclusions exclusions;
  std::string admitted;
  std::string refused;
};

void BM_DecisionAdmitted(benchmark::State& state) {
  Decision decision(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decision.exclusions.ShouldBackup(decision.admitted, 42));
  }
  if (!decision.exclusions.ShouldBackup(decision.admitted, 42)) {
    state.SkipWithError("the admitted path was refused");
  }
}

void BM_DecisionRefused(benchmark::State& state) {
  Decision decision(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decision.exclusions.ShouldBackup(decision.refused, 42));
  }
}

void BM_CanonicalForm(benchmark::State& state) {
  setenv("HOME", "/home/bench", 1);
  const std::string path = "/srv/projects12/clients40/archive7/Reports/Q3/summary.DOCX";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vorn::Backup::PathForm(path));
  }
}

BENCHMARK(BM_DecisionAdmitted)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DecisionRefused)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CanonicalForm);

}  // namespace

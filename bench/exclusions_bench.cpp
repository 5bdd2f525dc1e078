// The cost of one backup decision for an admitted and a refused path, with
// growing path lists and 100 extension patterns, beside the cost of bringing
// the path into its canonical form, which every decision pays first, and
// beside two references that make the same decision from the same canonical
// forms: a loop over every pattern, and a search in sorted lists.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "exclusions/canonical.h"
#include "exclusions/exclusions.h"
#include "host/tarnel/path.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using Vorn::Backup::Exclusions;

std::string Folder(std::mt19937& random) {
  static const char* const kFolderWords[] = {"projects", "clients", "archive", "shared", "teams",
                                             "finance",  "legal",   "media",   "public", "staff"};
  std::string path = "/srv";
  for (int i = 0; i < 3; ++i) {
    path += "/";
    path += kFolderWords[random() % 10];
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
      pathForms.push_back(Vorn::Backup::PathForm(folder));
    }
    std::string extensions;
    for (int i = 0; i < 99; ++i) {
      extensions += "x" + std::to_string(i) + "|";
      extensionForms.push_back("x" + std::to_string(i));
    }
    extensions += "docx";
    extensionForms.push_back("docx");
    provider.SetString(Exclusions::kIncludePathsId, paths);
    provider.SetString(Exclusions::kIncludeExtensionsId, extensions);
    exclusions.Initialize(&provider);
    refused = "/home/bench/Downloads/installer/setup-" + std::to_string(pathPatterns) + ".exe";
    sortedPaths = pathForms;
    std::sort(sortedPaths.begin(), sortedPaths.end());
    sortedExtensions = extensionForms;
    std::sort(sortedExtensions.begin(), sortedExtensions.end());
  }
  Vorn::HostTool::SettingsProvider provider;
  Exclusions exclusions;
  std::string admitted;
  std::string refused;
  std::vector<std::string> pathForms;  // canonical, in list order
  std::vector<std::string> extensionForms;
  std::vector<std::string> sortedPaths;
  std::vector<std::string> sortedExtensions;
};

// The canonical forms the decision works on, made the same way.
struct Forms {
  explicit Forms(const std::string& given)
      : path(Vorn::Backup::PathForm(given)), extension(Vorn::Backup::ToLower(Extension(given))) {}
  static std::string Extension(const std::string& given) {
    const char* found = Tarnel::OS::Path::GetExtension(given.c_str(), "", false);
    return found == nullptr ? std::string() : std::string(found);
  }
  std::string path;
  std::string extension;
};

bool NaiveDecision(const Decision& decision, const std::string& path) {
  const Forms forms(path);
  const bool pathIn = std::any_of(decision.pathForms.begin(), decision.pathForms.end(),
                                  [&](const std::string& prefix) {
                                    return forms.path.compare(0, prefix.size(), prefix) == 0;
                                  });
  if (!pathIn) {
    return false;
  }
  return forms.extension.empty() ||
         std::find(decision.extensionForms.begin(), decision.extensionForms.end(),
                   forms.extension) != decision.extensionForms.end();
}

// Whether some item of `sorted` is a prefix of `text`: the greatest item not
// above the text is either such a prefix or shares a shorter prefix with the
// text, below which the search goes on.
bool HasSortedPrefix(const std::vector<std::string>& sorted, std::string_view text) {
  while (true) {
    const auto above = std::upper_bound(sorted.begin(), sorted.end(), text,
                                        [](std::string_view key, const std::string& item) {
                                          return key < std::string_view(item);
                                        });
    if (above == sorted.begin()) {
      return false;
    }
    const std::string_view item = *(above - 1);
    size_t common = 0;
    while (common < item.size() && common < text.size() && item[common] == text[common]) {
      ++common;
    }
    if (common == item.size()) {
      return true;
    }
    if (common == 0) {
      return false;
    }
    text = text.substr(0, common);
  }
}

bool SortedDecision(const Decision& decision, const std::string& path) {
  const Forms forms(path);
  if (!HasSortedPrefix(decision.sortedPaths, forms.path)) {
    return false;
  }
  return forms.extension.empty() ||
         std::binary_search(decision.sortedExtensions.begin(), decision.sortedExtensions.end(),
                            forms.extension);
}

// The references, each on the admitted path (range 1 = 0) or the refused one.
template <bool (*Decide)(const Decision&, const std::string&)>
void BM_DecisionReference(benchmark::State& state) {
  Decision decision(state.range(0));
  const bool admitted = state.range(1) == 0;
  const std::string& path = admitted ? decision.admitted : decision.refused;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decide(decision, path));
  }
  if (Decide(decision, path) != admitted) {
    state.SkipWithError("the reference decided otherwise");
  }
  state.SetLabel(admitted ? "admitted" : "refused");
}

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

// The path form as a string, as list items and the references take it.
void BM_CanonicalForm(benchmark::State& state) {
  setenv("HOME", "/home/bench", 1);
  const std::string path = "/srv/projects12/clients40/archive7/Reports/Q3/summary.DOCX";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vorn::Backup::PathForm(path));
  }
}

// The forms as the decision makes them, on the stack: the path's, and the
// extension's from the path as it was given. What a decision costs beyond
// them is its two searches.
void BM_DecisionForms(benchmark::State& state) {
  setenv("HOME", "/home/bench", 1);
  const std::string path = "/srv/projects12/clients40/archive7/Reports/Q3/summary.DOCX";
  for (auto _ : state) {
    char pathRoom[Vorn::Backup::kFormRoom];
    char extensionRoom[Vorn::Backup::kFormRoom];
    std::string pathSpill;
    std::string extensionSpill;
    benchmark::DoNotOptimize(Vorn::Backup::PathFormInto(path, pathRoom, pathSpill).size());
    const char* extension = Tarnel::OS::Path::GetExtension(path.c_str(), "", false);
    benchmark::DoNotOptimize(
        Vorn::Backup::LowerForm(extension, extensionRoom, extensionSpill).size());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_DecisionAdmitted)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DecisionRefused)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DecisionReference<NaiveDecision>)
    ->Name("BM_DecisionNaive")
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 1}});
BENCHMARK(BM_DecisionReference<SortedDecision>)
    ->Name("BM_DecisionSortedPrefix")
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 1}});
BENCHMARK(BM_CanonicalForm);
BENCHMARK(BM_DecisionForms);

}  // namespace

// Entry point of the benchmarks: warns first when the figures would not mean
// much.
#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void PrintWarnings() {
#if !defined(__OPTIMIZE__)
  std::fprintf(stderr, "WARNING: optimisation is off; the figures are not representative\n");
#endif
#if !defined(NDEBUG)
  std::fprintf(stderr, "WARNING: assertions are on; the figures are not representative\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  PrintWarnings();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

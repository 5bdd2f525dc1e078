// The cost of the store's work against what it cannot avoid: a backup is
// compared with the durable floor (create, write, sync, rename, sync the
// directory) and with SHA-256 alone over the same bytes; the start-up load is
// reported in bytes per second beside SHA-256's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/manager.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/host_object.h"
#include "tools/vorn-host/settings.h"

namespace {

using Vorn::Backup::Manager;

struct StoreUnderTest {
  explicit StoreUnderTest(uint32_t maxCount, uint64_t maxTotal, uint64_t maxFile) {
    Tarnel::OS::Path::SetProductDirectory(temp.Path().c_str());
    settings.SetUInt32(Manager::kMaxBackupCountId, maxCount);
    settings.SetUInt64(Manager::kMaxTotalSizeId, maxTotal);
    settings.SetUInt64(Manager::kMaxFileSizeId, maxFile);
  }
  Manager& Start() {
    manager = std::make_unique<Manager>();
    manager->Init(&host, &settings);
    return *manager;
  }
  Vorn::Testing::TempDir temp;
  Vorn::HostTool::HostObject host;
  Vorn::HostTool::SettingsProvider settings;
  std::unique_ptr<Manager> manager;
};

// One event 403 for a file of the given size: each iteration backs up a new
// content, so every backup writes a container.
void BM_Backup(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  StoreUnderTest store(10, 64ull << 20, 4ull << 20);
  Manager& manager = store.Start();
  const std::string path = store.temp / "file.bin";
  std::string content = Vorn::Testing::Content(1, size);
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(content.data(), &++round, sizeof round);
    Vorn::Testing::WriteFile(path, content);
    // The new source must be on disk before the clock runs: a sync of the
    // container would otherwise also write out the source's fresh blocks.
    const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fsync(source);
    close(source);
    state.ResumeTiming();
    if (!manager.BackupRequest(path, 1)) {
      state.SkipWithError("backup failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The durable floor: what any store that survives a crash must do per file.
void BM_DurableFloor(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Vorn::Testing::TempDir temp;
  const std::string content = Vorn::Testing::Content(1, size);
  const std::string staging = temp / "tmp";
  const std::string target = temp / "final";
  for (auto _ : state) {
    const int file = open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || write(file, content.data(), content.size()) != static_cast<ssize_t>(size) ||
        fsync(file) != 0 || close(file) != 0 || rename(staging.c_str(), target.c_str()) != 0) {
      state.SkipWithError("I/O failed");
      break;
    }
    const int directory = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(directory);
    close(directory);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_Sha256(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string content = Vorn::Testing::Content(1, size);
  for (auto _ : state) {
    Tarnel::Hashes::SHA256 hash;
    hash.Init();
    hash.Update(content.data(), content.size());
    hash.Final();
    benchmark::DoNotOptimize(hash.GetDigest());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The start-up load of a store of `count` containers of `size` bytes, which
// reads and verifies every one.
void BM_Load(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  StoreUnderTest store(count, static_cast<uint64_t>(count) * size, size);
  const std::string directory = store.temp / "backup";
  std::filesystem::create_directories(directory);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string content = Vorn::Testing::Content(i + 7, size);
    Vorn::Testing::WriteFile(directory + "/" + Vorn::Testing::HexDigest(content),
                             Vorn::Testing::ContainerBytes("f", "/d/f", content));
  }
  for (auto _ : state) {
    Manager& manager = store.Start();
    if (manager.Entries().size() != count) {
      state.SkipWithError("load lost containers");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count) * static_cast<int64_t>(size));
  state.counters["containers"] = count;
}

BENCHMARK(BM_Backup)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableFloor)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load)->Args({10, 1 << 20})->Args({1000, 1 << 20})->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

}  // namespace

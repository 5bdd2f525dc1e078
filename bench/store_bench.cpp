// The cost of the store's work against what it cannot avoid: a backup is
// compared with the durable floor (read the file, create, write, fdatasync,
// rename, fsync the directory), both below the store's limit, and at the
// limit with the floor that also removes its oldest file; the same in memory
// with SHA-256 alone over the same bytes and with the floor run in memory; a
// duplicate with a new backup of the same size; the start-up load with
// SHA-256 over the bytes it verifies; eight host threads delivering backups
// at once with one thread, through the loaded module; and a backup with the
// catalogue's row the host adds for it beside one without.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/manager.h"
#include "backup/paths.h"
#include "host/host_object.h"
#include "host/tarnel/log.h"
#include "host/tarnel/path.h"
#include "host/tarnel/tree_container.h"
#include "host/tarnel/sha256.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/counting_allocator.h"
#include "tools/vorn-host/driver/event_builder.h"
#include "tools/vorn-host/driver/host_services.h"
#include "tools/vorn-host/driver/module_loader.h"
#include "tools/vorn-host/driver/module_settings.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/catalogue.h"

namespace {

using Vorn::Backup::Manager;

constexpr uint64_t kLargestFile = 32ull << 20;

// A fresh directory in the system's memory file system, where a sync costs
// nothing: a backup there shows the store's own work without the disk's.
class MemoryDir {
 public:
  MemoryDir() {
    char pattern[] = "/dev/shm/vorn-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path = pattern;
    }
  }
  ~MemoryDir() {
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// Runs `run` on a fresh directory of MemoryDir, or skips without one.
template <typename Run>
void InMemory(benchmark::State& state, const Run& run) {
  MemoryDir memory;
  if (memory.Path().empty()) {
    state.SkipWithError("no memory file system at /dev/shm");
    return;
  }
  run(memory.Path());
}

// A set-up that fails leaves nothing worth measuring.
void Require(bool done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "store_bench: %s failed\n", what);
    std::abort();
  }
}

struct StoreUnderTest {
  StoreUnderTest(const std::string& directory, uint32_t maxCount, uint64_t maxTotal,
                 uint64_t maxFile)
      : root(directory) {
    Require(Tarnel::OS::Path::SetProductDirectory(root.c_str()), "choosing the store");
    settings.SetUInt32(Manager::kMaxBackupCountId, maxCount);
    settings.SetUInt64(Manager::kMaxTotalSizeId, maxTotal);
    settings.SetUInt64(Manager::kMaxFileSizeId, maxFile);
    // The threads vorn-host grants.
    Vorn::HostTool::GrantModuleThreads(settings, Vorn::HostTool::DefaultModuleThreads());
  }
  Manager& Start(uint32_t loadWorkers = 0) {
    manager.reset();
    manager = std::make_unique<Manager>();
    manager->SetLoadWorkers(loadWorkers);
    Require(manager->Init(&host, &settings), "starting the store");
    return *manager;
  }
  std::string root;
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  std::unique_ptr<Manager> manager;
};

// The time of each timed step of a run, for its median: on a shared disk a
// sync now and then stalls for many times its usual cost, which moves the
// mean of a run a long way and its median hardly at all.
class StepTimes {
 public:
  void Begin() { begin = std::chrono::steady_clock::now(); }
  void End() { samples.push_back(std::chrono::steady_clock::now() - begin); }
  // Sets the counter `name` of `state` to the median step, in seconds.
  void Report(benchmark::State& state, const char* name = "median_s") {
    if (samples.empty()) {
      return;
    }
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    state.counters[name] = std::chrono::duration<double>(*middle).count();
  }
  // Sets the counter `name` to the mean step, in seconds: what the rare long
  // steps cost as well, which the median leaves out.
  void ReportMean(benchmark::State& state, const char* name) {
    if (samples.empty()) {
      return;
    }
    std::chrono::duration<double> sum{0};
    for (const auto sample : samples) {
      sum += sample;
    }
    state.counters[name] = sum.count() / static_cast<double>(samples.size());
  }

 private:
  std::chrono::steady_clock::time_point begin;
  std::vector<std::chrono::steady_clock::duration> samples;
};

// Writes `content` to `path` and syncs it, so that a later sync of a
// container does not also write out the source's fresh blocks.
void WriteDurably(const std::string& path, const std::string& content) {
  Vorn::Testing::WriteFile(path, content);
  const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fsync(source);
  close(source);
}

// How many new files of `size` bytes a run keeps before it clears them away,
// outside the timing: enough to spread the clearing, few enough that the
// folder stays small and the disk has room.
int64_t BatchFor(size_t size) {
  return std::clamp<int64_t>(static_cast<int64_t>((128u << 20) / std::max<size_t>(size, 1)), 2, 32);
}

// Removes every file in `directory` and makes the removals durable, so that
// no later timed sync also commits them.
void ClearDirectory(const std::string& directory) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::filesystem::remove(entry.path(), ignored);
  }
  const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  syncfs(folder);
  close(folder);
}

// Stops the store's manager, removes every container and starts it again on
// the empty store, outside any timing.
Manager& RestartEmpty(StoreUnderTest& store) {
  store.manager.reset();
  ClearDirectory(store.root + "/backup");
  return store.Start();
}

// A file of `size` bytes at `path` whose content each Renew makes new (its
// first bytes count the rounds), written durably.
class ChangingFile {
 public:
  ChangingFile(std::string filePath, size_t size)
      : path(std::move(filePath)), content(Vorn::Testing::Content(1, size)) {
    WriteDurably(path, content);
  }
  void Renew() {
    ++round;
    std::memcpy(content.data(), &round, std::min(sizeof round, content.size()));
    WriteDurably(path, content);
  }
  const std::string& Path() const { return path; }
  uint64_t Round() const { return round; }

 private:
  const std::string path;
  std::string content;
  uint64_t round = 0;
};

// The store's limit of backups, which the default settings keep.
constexpr uint32_t kStoreLimit = 10;

enum class Backups {
  kBelowLimit,  // new contents, never one eviction in the timed part
  kRecorded,    // the same, each with the row the host adds to the catalogue
  kAtLimit,     // new contents into a full store: each evicts the oldest
  kDuplicate,   // the content held already, every time
};

// Backs up a file of `size` bytes once per iteration, from `directory`. Below
// the limit the store takes a whole batch and is cleared between batches,
// outside the timing, so that the figure is that of the backup alone; at the
// limit it was filled before the timing starts.
void RunBackups(benchmark::State& state, const std::string& directory, Backups kind) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t batch = BatchFor(size);
  const bool belowLimit = kind == Backups::kBelowLimit || kind == Backups::kRecorded;
  StoreUnderTest store(directory, belowLimit ? static_cast<uint32_t>(batch) : kStoreLimit,
                       64 * kLargestFile, kLargestFile);
  Manager* manager = &store.Start();
  std::unique_ptr<Vorn::HostTool::Catalogue> catalogue;
  if (kind == Backups::kRecorded) {
    catalogue = std::make_unique<Vorn::HostTool::Catalogue>();
    std::string aside;
    std::string error;
    Require(catalogue->Open(directory, aside, error), "opening the catalogue");
  }
  // Each call gives the file a new content, unless it is to be a duplicate.
  ChangingFile file(directory + "/file.bin", size);
  const std::string& path = file.Path();
  if (kind == Backups::kDuplicate && !manager->BackupRequest(path, 1)) {
    state.SkipWithError("backup failed");
    return;
  }
  for (uint32_t i = 0; kind == Backups::kAtLimit && i < kStoreLimit; ++i) {
    file.Renew();
    if (!manager->BackupRequest(path, 1)) {
      state.SkipWithError("backup failed");
      return;
    }
  }
  int64_t held = 0;
  StepTimes steps;
  StepTimes rowSteps;  // kRecorded: the catalogue's row alone, within each step
  for (auto _ : state) {
    if (kind != Backups::kDuplicate) {
      state.PauseTiming();
      if (belowLimit && held == batch) {
        manager = &RestartEmpty(store);
        held = 0;
      }
      file.Renew();
      state.ResumeTiming();
    }
    steps.Begin();
    bool stored = manager->BackupRequest(path, 1);
    if (stored && catalogue != nullptr) {
      std::vector<Vorn::HostTool::CatalogueRow> rows(1);
      rows[0].time = static_cast<int64_t>(file.Round());
      rows[0].path = path;
      rows[0].digest = std::string(64, 'a');
      rows[0].size = size;
      std::string error;
      rowSteps.Begin();
      stored = catalogue->Add(rows, error);
      rowSteps.End();
    }
    steps.End();
    if (!stored) {
      state.SkipWithError("backup failed");
      break;
    }
    ++held;
  }
  steps.Report(state);
  rowSteps.Report(state, "row_median_s");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// One event 403 for a new content of the given size, durably stored, into a
// store below its limit.
void BM_Backup(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunBackups(state, temp.Path(), Backups::kBelowLimit);
}

// BM_Backup with the catalogue's row for each backup, as vorn-host adds it
// after the module stored the content: the row's share (row_median_s against
// median_s, both from the same steps) is the cost of the catalogue's own
// synced commit.
void BM_BackupRecorded(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunBackups(state, temp.Path(), Backups::kRecorded);
}

// The same into a store at its limit of ten backups: each also evicts the
// oldest container, from the same folder, before its rename.
void BM_BackupAtLimit(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunBackups(state, temp.Path(), Backups::kAtLimit);
}

// BM_Backup in memory, where the syncs cost nothing.
void BM_BackupUnsynced(benchmark::State& state) {
  InMemory(state, [&](const std::string& directory) {
    RunBackups(state, directory, Backups::kBelowLimit);
  });
}

// BM_BackupAtLimit in memory.
void BM_BackupUnsyncedAtLimit(benchmark::State& state) {
  InMemory(state,
           [&](const std::string& directory) { RunBackups(state, directory, Backups::kAtLimit); });
}

// A content that the store already holds.
void BM_BackupDuplicate(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunBackups(state, temp.Path(), Backups::kDuplicate);
}

// The floor: what any store that survives a crash must do per file. It reads
// the file, creates a new one, writes it, syncs its data, renames it to a name
// of its own and syncs the folder; no hash, no header. With `evictOldest` it
// keeps ten files and removes the oldest before each rename, as the store at
// its limit does.
class FloorWriter {
 public:
  FloorWriter(const std::string& directory, size_t size, bool evictOldest)
      : source(directory + "/source"),
        store(directory + "/store"),
        staging(store + "/tmp"),
        content(size),
        evicting(evictOldest) {
    std::filesystem::create_directories(store);
    WriteDurably(source, Vorn::Testing::Content(1, size));
  }
  // Stores the next file; false when a call failed.
  bool WriteOne() {
    const int64_t n = next++;
    const int input = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = input >= 0 && ::read(input, content.data(), content.size()) ==
                                        static_cast<ssize_t>(content.size());
    close(input);
    const int file = open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!read || file < 0 ||
        write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fdatasync(file) != 0 || close(file) != 0) {
      return false;
    }
    if (evicting && n >= static_cast<int64_t>(kStoreLimit) &&
        unlink(Target(n - kStoreLimit).c_str()) != 0) {
      return false;
    }
    if (rename(staging.c_str(), Target(n).c_str()) != 0) {
      return false;
    }
    const int folder = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && fsync(folder) == 0;
    close(folder);
    return synced;
  }
  // Removes every file stored so far, durably, outside any timing.
  void Clear() { ClearDirectory(store); }

 private:
  std::string Target(int64_t n) const { return store + "/" + std::to_string(n); }

  const std::string source;
  const std::string store;
  const std::string staging;
  std::vector<char> content;
  const bool evicting;
  int64_t next = 0;
};

// Runs the floor once per iteration, from `directory`. Like RunBackups below
// the limit it keeps a batch of files and clears them outside the timing.
void RunFloor(benchmark::State& state, const std::string& directory, bool evicting) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t batch = BatchFor(size);
  FloorWriter floor(directory, size, evicting);
  for (uint32_t n = 0; evicting && n < kStoreLimit; ++n) {
    if (!floor.WriteOne()) {
      state.SkipWithError("I/O failed");
      return;
    }
  }
  int64_t held = 0;
  StepTimes steps;
  StepTimes rowSteps;  // kRecorded: the catalogue's row alone, within each step
  for (auto _ : state) {
    if (!evicting && held == batch) {
      state.PauseTiming();
      floor.Clear();
      held = 0;
      state.ResumeTiming();
    }
    steps.Begin();
    const bool written = floor.WriteOne();
    steps.End();
    if (!written) {
      state.SkipWithError("I/O failed");
      break;
    }
    ++held;
  }
  steps.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// A backup and a floor step in turn, below the limit, each with the median of
// its own steps (counters backup_median_s and floor_median_s): side by side,
// both meet the same spells of the shared disk, which separate runs minutes
// apart do not. Which of the two goes first alternates.
void BM_BackupBesideFloor(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t batch = BatchFor(size);
  Vorn::Testing::TempDir temp;
  StoreUnderTest store(temp.Path(), static_cast<uint32_t>(batch), 64 * kLargestFile, kLargestFile);
  Manager* manager = &store.Start();
  FloorWriter floor(temp / "floor", size, false);
  ChangingFile file(temp / "file.bin", size);
  const std::string& path = file.Path();
  StepTimes backups;
  StepTimes floors;
  const auto backup = [&] {
    backups.Begin();
    const bool stored = manager->BackupRequest(path, 1);
    backups.End();
    return stored;
  };
  const auto write = [&] {
    floors.Begin();
    const bool written = floor.WriteOne();
    floors.End();
    return written;
  };
  int64_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (held == batch) {
      manager = &RestartEmpty(store);
      floor.Clear();
      held = 0;
    }
    file.Renew();
    state.ResumeTiming();
    const bool done = file.Round() % 2 == 0 ? backup() && write() : write() && backup();
    if (!done) {
      state.SkipWithError("backup or floor failed");
      break;
    }
    ++held;
  }
  backups.Report(state, "backup_median_s");
  floors.Report(state, "floor_median_s");
}

// The row the backup command adds to the catalogue for a backup of `path`,
// made as it makes it: the time, the store's form of the path, the file's
// stamp from before the copy, and the writer's program.
Vorn::HostTool::CatalogueRow BackupRow(const std::string& path,
                                       const Vorn::HostTool::FileStamp& before,
                                       const std::string& digest, uint32_t processId) {
  Vorn::HostTool::CatalogueRow row;
  row.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  row.path = Vorn::Backup::NormalizeStorePath(path);
  row.digest = digest;
  row.size = before.size;
  row.mode = before.mode;
  row.owner = before.owner;
  row.modified = before.modifiedSeconds * 1000000000 + before.modifiedNanoseconds;
  row.processId = processId;
  row.executable = Vorn::HostTool::ExecutableOf(processId);
  return row;
}

// A durable backup with the catalogue's row for it (the row made, then
// Catalogue::Add of that one row, as the backup command does) and one
// without, in turn within one run, below the limit: each the median of its
// own steps (counters recorded_median_s and backup_median_s), and the row's
// own part of the recorded steps (row_median_s, and its mean row_mean_s,
// which takes in the write-ahead log's checkpoints). The catalogue lies
// beside the containers, as the host keeps it, and grows through the run.
void BM_BackupBesideCatalogueRow(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t batch = BatchFor(size);
  Vorn::Testing::TempDir temp;
  StoreUnderTest store(temp.Path(), static_cast<uint32_t>(batch), 64 * kLargestFile, kLargestFile);
  Manager* manager = &store.Start();
  Vorn::HostTool::Catalogue catalogue;
  std::string aside;
  std::string error;
  Require(catalogue.Open(temp.Path(), aside, error), "opening the catalogue");
  ChangingFile file(temp / "file.bin", size);
  const std::string& path = file.Path();
  StepTimes bare;
  StepTimes recorded;
  StepTimes rows;
  int64_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (held == batch) {
      manager = &RestartEmpty(store);
      held = 0;
    }
    file.Renew();
    Vorn::HostTool::FileStamp before;
    Require(Vorn::HostTool::ReadFileStamp(path, before), "reading the file's stamp");
    const std::string digest = Vorn::Testing::HexDigest(Vorn::Testing::ReadFile(path));
    state.ResumeTiming();
    const bool withRow = file.Round() % 2 == 0;
    StepTimes& steps = withRow ? recorded : bare;
    steps.Begin();
    bool done = manager->BackupRequest(path, 1);
    if (done && withRow) {
      rows.Begin();
      std::vector<Vorn::HostTool::CatalogueRow> added = {BackupRow(path, before, digest, 1)};
      done = catalogue.Add(added, error);
      rows.End();
    }
    steps.End();
    if (!done) {
      state.SkipWithError("backup or catalogue row failed");
      break;
    }
    ++held;
  }
  bare.Report(state, "backup_median_s");
  recorded.Report(state, "recorded_median_s");
  rows.Report(state, "row_median_s");
  rows.ReportMean(state, "row_mean_s");
}

// One eviction on its own: the removal of a durable file of the given size
// from a folder, made durable by a sync of the folder. In a backup at the
// limit that sync is the one of its rename, so there it costs less.
void BM_Eviction(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Vorn::Testing::TempDir temp;
  const std::string victim = temp / "oldest";
  const std::string content = Vorn::Testing::Content(1, size);
  for (auto _ : state) {
    state.PauseTiming();
    WriteDurably(victim, content);
    const int folder = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(folder);
    state.ResumeTiming();
    const bool removed = unlink(victim.c_str()) == 0 && fsync(folder) == 0;
    close(folder);
    if (!removed) {
      state.SkipWithError("I/O failed");
      break;
    }
  }
}

void BM_DurableFloor(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunFloor(state, temp.Path(), false);
}

// The floor with the eviction of the oldest of ten files: the like work of
// BM_BackupAtLimit.
void BM_DurableFloorEvicting(benchmark::State& state) {
  Vorn::Testing::TempDir temp;
  RunFloor(state, temp.Path(), true);
}

// The floor in memory: the kernel's work of BM_BackupUnsynced (two copies of
// every byte, fresh pages, the create and the rename) without the hash, what
// bounds a small backup there.
void BM_UnsyncedFloor(benchmark::State& state) {
  InMemory(state, [&](const std::string& directory) { RunFloor(state, directory, false); });
}

void BM_Sha256(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string content = Vorn::Testing::Content(1, size);
  for (auto _ : state) {
    Tarnel::Hashes::SHA256 hash;
    if (!hash.Init() || !hash.Update(content.data(), content.size()) || !hash.Final()) {
      state.SkipWithError("SHA-256 failed");
      return;
    }
    benchmark::DoNotOptimize(hash.GetDigest());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The start-up load of a store of `count` containers of `size` bytes, which
// reads and verifies every one, on as many threads as the load takes (range 2
// = 0) or on one (range 2 = 1).
void BM_Load(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const auto workers = static_cast<uint32_t>(state.range(2));
  Vorn::Testing::TempDir temp;
  StoreUnderTest store(temp.Path(), count, static_cast<uint64_t>(count) * size, size);
  const std::string directory = temp / "backup";
  std::filesystem::create_directories(directory);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string content = Vorn::Testing::Content(i + 7, size);
    Vorn::Testing::WriteFile(directory + "/" + Vorn::Testing::HexDigest(content),
                             Vorn::Testing::ContainerBytes("f", "/d/f", content));
  }
  sync();
  for (auto _ : state) {
    Manager& manager = store.Start(workers);
    if (manager.Entries().size() != count) {
      state.SkipWithError("load lost containers");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count) *
                          static_cast<int64_t>(size));
  state.counters["containers"] = count;
  state.SetLabel(workers == 1 ? "one thread" : "all threads");
}

// A host that takes each report and lets it go, so that the figure is the
// module's own work.
class DiscardingHost final : public Vorn::Host::IHostObject, public Vorn::Host::IReportChannel {
 public:
  Vorn::Host::IReportChannel* GetReportChannel() override { return this; }
  bool SendMessage(uint32_t, const Tarnel::Utils::TreeContainer* tree, uint64_t, uint64_t,
                   uint64_t) override {
    return tree != nullptr;
  }
};

void DiscardEntry(const Tarnel::Log::Entry&) {}

// The list report (event 400) of a store of `count` backups, with the host's
// log sink set (range 1 = 1: the report's indented debug copy is written too)
// or not.
void BM_ListReport(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  Vorn::Testing::TempDir temp;
  StoreUnderTest store(temp.Path(), count, 1ull << 40, 1 << 20);
  const std::string directory = temp / "backup";
  std::filesystem::create_directories(directory);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string content = Vorn::Testing::Content(i + 7, 64);
    Vorn::Testing::WriteFile(directory + "/" + Vorn::Testing::HexDigest(content),
                             Vorn::Testing::ContainerBytes("report-" + std::to_string(i) + ".docx",
                                                           "/home/user/documents/projects/report-" +
                                                               std::to_string(i) + ".docx",
                                                           content));
  }
  DiscardingHost host;
  Vorn::Backup::Manager manager;
  if (!manager.Init(&host, &store.settings) || manager.Entries().size() != count) {
    state.SkipWithError("load lost containers");
    return;
  }
  const bool logged = state.range(1) == 1;
  Tarnel::Log::fnLogCallback = logged ? DiscardEntry : nullptr;
  for (auto _ : state) {
    if (!manager.ReportList()) {
      state.SkipWithError("report failed");
      break;
    }
  }
  Tarnel::Log::fnLogCallback = nullptr;
  state.SetItemsProcessed(state.iterations() * count);
  state.SetLabel(logged ? "with the debug copy" : "no log sink");
}

// The module loaded as a host loads it, started on a store on disk.
struct LoadedStore {
  LoadedStore() {
    std::string error;
    if (!module.Load(VORN_MODULE_PATH, error)) {
      return;
    }
    if (!Tarnel::OS::Path::SetProductDirectory(temp.Path().c_str())) {
      return;
    }
    settings.SetUInt32(Manager::kMaxBackupCountId, 16);
    settings.SetUInt64(Manager::kMaxTotalSizeId, 64 * kLargestFile);
    settings.SetUInt64(Manager::kMaxFileSizeId, kLargestFile);
    Vorn::HostTool::GrantModuleThreads(settings, Vorn::HostTool::DefaultModuleThreads());
    object = module.Init()(&allocator);
    if (object != nullptr && (!Call<bool>(9, static_cast<Vorn::Host::IHostObject*>(&host),
                                          static_cast<Vorn::Host::ISettingsProvider*>(&settings)) ||
                              !Call<bool>(1))) {
      Call<void*>(15, uint32_t{1});
      object = nullptr;
    }
  }
  ~LoadedStore() {
    if (object != nullptr) {
      Call<bool>(3);
      Call<void*>(15, uint32_t{1});
      module.Uninit()();
    }
  }
  template <typename Result, typename... Arguments>
  Result Call(uint32_t slot, Arguments... arguments) {
    void* const* table = nullptr;
    std::memcpy(&table, object, sizeof table);
    using Function = Result (*)(void*, Arguments...);
    Function function = nullptr;
    std::memcpy(&function, &table[slot], sizeof function);
    return function(object, arguments...);
  }
  Vorn::Testing::TempDir temp;
  Vorn::HostTool::LoadedModule module;
  Vorn::HostTool::CountingAllocator allocator;
  Vorn::HostTool::HostServices host;
  Vorn::HostTool::SettingsProvider settings;
  void* object = nullptr;
};

// Host threads that each back up files of 64 KiB through event 403 at the
// same time. The module serialises events with one mutex, so eight threads
// together should do what one does, no more. Each run of the loop starts the
// threads, lets each make a batch of events and waits for the last: the
// figure is the wall time of all of them. (Google Benchmark's own threads
// would report the mean of each thread's time, and with one mutex some
// threads finish far earlier than the last: that mean overstates what the
// threads did together.)
void BM_BackupThreads(benchmark::State& state) {
  constexpr size_t kSize = 64 << 10;
  constexpr uint32_t kFilesPerThread = 64;  // far more than the store holds
  constexpr uint32_t kEventsPerRun = 8;
  const auto threads = static_cast<uint32_t>(state.range(0));
  LoadedStore store;
  if (store.object == nullptr) {
    state.SkipWithError("the module did not start");
    return;
  }
  Vorn::Testing::TempDir sources;
  std::vector<std::vector<Vorn::HostTool::EventRecord>> events(threads);
  for (uint32_t thread = 0; thread < threads; ++thread) {
    for (uint32_t i = 0; i < kFilesPerThread; ++i) {
      const std::string path =
          sources / (std::to_string(thread) + "-" + std::to_string(i) + ".bin");
      WriteDurably(path, Vorn::Testing::Content(thread * 1000 + i + 1, kSize));
      events[thread].push_back(Vorn::HostTool::MakeFileChangeEvent(path, 1));
    }
  }
  std::atomic<bool> failed{false};
  size_t next = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (uint32_t thread = 0; thread < threads; ++thread) {
      running.emplace_back([&, thread, first = next] {
        for (uint32_t i = 0; i < kEventsPerRun; ++i) {
          const auto& event = events[thread][(first + i) % kFilesPerThread];
          if (!store.Call<bool>(0, static_cast<const void*>(event.data()))) {
            failed = true;
          }
        }
      });
    }
    for (std::thread& thread : running) {
      thread.join();
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    next += kEventsPerRun;
    if (failed) {
      state.SkipWithError("backup failed");
      break;
    }
  }
  const int64_t backups = state.iterations() * threads * kEventsPerRun;
  state.SetBytesProcessed(backups * static_cast<int64_t>(kSize));
  state.SetItemsProcessed(backups);
}

const int64_t kBackupSizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

void BackupSizes(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t size : kBackupSizes) {
    benchmark->Arg(size);
  }
  benchmark->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Backup)->Apply(BackupSizes);
BENCHMARK(BM_BackupRecorded)->Apply(BackupSizes);
BENCHMARK(BM_BackupAtLimit)->Apply(BackupSizes);
BENCHMARK(BM_BackupUnsynced)->Apply(BackupSizes);
BENCHMARK(BM_BackupUnsyncedAtLimit)->Apply(BackupSizes);
BENCHMARK(BM_BackupDuplicate)->Apply(BackupSizes);
BENCHMARK(BM_DurableFloor)->Apply(BackupSizes);
BENCHMARK(BM_BackupBesideFloor)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BackupBesideCatalogueRow)
    ->Arg(4 << 10)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DurableFloorEvicting)->Apply(BackupSizes);
BENCHMARK(BM_UnsyncedFloor)->Apply(BackupSizes);
BENCHMARK(BM_Eviction)->Apply(BackupSizes);
BENCHMARK(BM_Sha256)->Apply(BackupSizes);
BENCHMARK(BM_Load)
    ->ArgsProduct({{100, 1000, 10000, 100000}, {4 << 10}, {0, 1}})
    ->ArgsProduct({{1000}, {1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ListReport)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackupThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// One backup asked of a running watch through its control socket, on a store
// of 10 backups and on one of 10,000: the cost of a backup must not grow with
// the store (the two rows should stay within a factor of two of each other).
// The watch is the built vorn-host, run as people run it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_host.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/watch/control_socket.h"

namespace {

class RunningWatch {
 public:
  // A store of `count` backups, its limit at `count` so that every new backup
  // evicts the oldest and the store keeps its size.
  explicit RunningWatch(uint32_t count) {
    const std::string backups = temp / "store/backup";
    std::filesystem::create_directories(backups);
    std::filesystem::create_directories(temp / "watched");
    for (uint32_t i = 0; i < count; ++i) {
      const std::string content = Vorn::Testing::Content(i + 11, 256);
      Vorn::Testing::WriteFile(backups + "/" + Vorn::Testing::HexDigest(content),
                               Vorn::Testing::ContainerBytes("f", "/d/f", content));
    }
    Vorn::Testing::WriteFile(temp / "settings.json",
                             "{\"max_backup_count\": " + std::to_string(count) +
                                 ", \"max_total_size\": 1073741824}");
    watch = std::make_unique<Vorn::Testing::BackgroundHost>(
        std::vector<std::string>{"--store", temp / "store", "--settings", temp / "settings.json",
                                 "watch", temp / "watched"});
    socket = Vorn::HostTool::SocketPath(temp / "store");
  }

  // Waits until the watch answers; false when it never does.
  bool Ready() const {
    for (int i = 0; i < 600 && watch->Pid() > 0; ++i) {
      Vorn::HostTool::Output output;
      int status = 0;
      std::string error;
      Vorn::HostTool::Command list;
      list.kind = Vorn::HostTool::CommandKind::kList;
      list.json = true;
      if (Vorn::HostTool::SendCommand(socket, list, output, status, error)) {
        return status == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool Backup(const std::string& path) const {
    Vorn::HostTool::Output output;
    int status = 0;
    std::string error;
    Vorn::HostTool::Command backup;
    backup.kind = Vorn::HostTool::CommandKind::kBackup;
    backup.processId = 1;
    backup.files = {path};
    return Vorn::HostTool::SendCommand(socket, backup, output, status, error) && status == 0 &&
           output.out.rfind("backed up", 0) == 0;
  }

  Vorn::Testing::TempDir temp;
  std::unique_ptr<Vorn::Testing::BackgroundHost> watch;  // killed with the object
  std::string socket;
};

void BM_BackupThroughWatch(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  RunningWatch watch(count);
  if (!watch.Ready()) {
    state.SkipWithError("the watch did not start");
    return;
  }
  const std::string path = watch.temp / "file.txt";
  std::string content = Vorn::Testing::Content(1, 4096);
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(content.data(), &++round, sizeof round);
    Vorn::Testing::WriteFile(path, content);
    state.ResumeTiming();
    if (!watch.Backup(path)) {
      state.SkipWithError("backup failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
  state.counters["backups_held"] = count;
}

BENCHMARK(BM_BackupThroughWatch)
    ->Arg(10)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

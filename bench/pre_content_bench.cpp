// What holding writers costs the processes that read and write: one 4 KiB
// pwrite, pread or open+close by another process on an ext4 image of the
// benchmark's own (loop-mounted; no other file system is marked), unwatched
// and under watch --before-write, at each state a file can be in:
//   held   the first change of the file in its round: the writer waits for
//          the backup (none, or a 4 KiB or 1 MiB file through the module);
//   seen   not yet copied in the round: a read is answered at once;
//   copied copied already in the round: the ignore mark makes it free.
// The time is the syscall as the other process measures it. Needs root and
// pre-content events; otherwise every case is skipped with the reason.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/tarnel/path.h"
#include "tests/support/loop_image.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/driver/event_builder.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/watch/pre_content_watch.h"
#include "tools/vorn-host/driver/module_settings.h"

namespace {

using namespace Vorn::HostTool;

enum class Operation { kPwrite, kPread, kOpenClose };
enum class Watch { kNone, kAnswerOnly, kModule };

// The image, its two files, and the module with a store of its own.
struct Environment {
  Vorn::Testing::LoopImage image;
  Vorn::Testing::TempDir store;
  std::string folder;
  std::vector<std::string> files;  // 4 KiB, 1 MiB
  ModuleSession session;
  std::string whyNot;

  Environment() {
    if (!image.Mount(whyNot, 256)) {
      return;
    }
    folder = image.Path() + "/documents";
    if (mkdir(folder.c_str(), 0700) != 0) {
      whyNot = "cannot make the folder";
      return;
    }
    std::mt19937 random(7);
    for (const size_t size : {size_t{4096}, size_t{1} << 20}) {
      std::string content(size, '\0');
      for (char& byte : content) {
        byte = static_cast<char>(random());
      }
      files.push_back(folder + "/file-" + std::to_string(size));
      Vorn::Testing::WriteFile(files.back(), content);
    }
    std::string error;
    LoadSettings(R"({"max_backup_count": 20, "max_total_size": 104857600,
                     "max_file_size": 1048576})",
                 session.Settings(), error);
    if (!Tarnel::OS::Path::SetProductDirectory(store.Path().c_str())) {
      whyNot = "cannot choose the store";
      return;
    }
    if (!session.Open(VORN_MODULE_PATH, error)) {
      whyNot = error;
    }
  }
};

Environment& Shared() {
  static Environment environment;
  return environment;
}

// Another process that carries out one timed operation per request; only
// system calls run in it. Its descriptors are opened when it starts, so after
// the watch did.
class Actor {
 public:
  explicit Actor(const std::string& path) {
    int requests[2];
    int answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0) {
      return;
    }
    pid = fork();
    if (pid == 0) {
      alarm(600);
      close(requests[1]);
      close(answers[0]);
      Serve(path.c_str(), requests[0], answers[1]);
    }
    close(requests[0]);
    close(answers[1]);
    toActor = requests[1];
    fromActor = answers[0];
    int64_t ready = 0;
    if (read(fromActor, &ready, sizeof ready) != sizeof ready) {
      pid = -1;
    }
  }

  ~Actor() {
    close(toActor);
    close(fromActor);
    if (pid > 0) {
      waitpid(pid, nullptr, 0);
    }
  }

  bool Ok() const { return pid > 0; }

  // The operation's duration in nanoseconds; negative when it failed.
  int64_t Time(Operation operation) {
    const int32_t request = static_cast<int32_t>(operation);
    int64_t nanoseconds = -1;
    if (write(toActor, &request, sizeof request) != sizeof request ||
        read(fromActor, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) {
      return -1;
    }
    return nanoseconds;
  }

 private:
  [[noreturn]] static void Serve(const char* path, int requests, int answers) {
    static char buffer[4096];
    const int descriptor = open(path, O_RDWR);
    int64_t ready = descriptor >= 0 ? 0 : -1;
    if (write(answers, &ready, sizeof ready) != sizeof ready || descriptor < 0) {
      _exit(1);
    }
    uint32_t stamp = 0;
    int32_t request = 0;
    while (read(requests, &request, sizeof request) == sizeof request) {
      ++stamp;
      buffer[0] = static_cast<char>(stamp);
      buffer[1] = static_cast<char>(stamp >> 8);
      timespec start{};
      timespec end{};
      bool ok = true;
      clock_gettime(CLOCK_MONOTONIC, &start);
      switch (static_cast<Operation>(request)) {
        case Operation::kPwrite:
          ok = pwrite(descriptor, buffer, sizeof buffer, 0) == sizeof buffer;
          break;
        case Operation::kPread:
          ok = pread(descriptor, buffer, sizeof buffer, 0) == sizeof buffer;
          break;
        case Operation::kOpenClose: {
          const int again = open(path, O_RDONLY);
          ok = again >= 0 && close(again) == 0;
          break;
        }
      }
      clock_gettime(CLOCK_MONOTONIC, &end);
      const int64_t nanoseconds =
          ok ? (end.tv_sec - start.tv_sec) * 1000000000 + (end.tv_nsec - start.tv_nsec) : -1;
      if (write(answers, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) {
        break;
      }
    }
    _exit(0);
  }

  pid_t pid = -1;
  int toActor = -1;
  int fromActor = -1;
};

// watch --before-write on the image's folder, on a thread of its own.
class Guard {
 public:
  Guard(Environment& environment, Watch watch, std::string& error) {
    PreContentOptions options;
    options.directories = {environment.folder};
    options.roundInterval = std::chrono::milliseconds(0);
    bool unavailable = false;
    if (!guard.Start(options, error, unavailable)) {
      return;
    }
    started = true;
    runner = std::thread([this, &environment, watch] {
      guard.Run(
          [&environment, watch](const HeldFile& file) {
            if (watch == Watch::kAnswerOnly) {
              return BackupOutcome::kRefused;
            }
            return environment.session.Deliver(MakeFileChangeEvent(file.path, file.processId))
                       ? BackupOutcome::kBackedUp
                       : BackupOutcome::kFailed;
          },
          [](const std::string&) {});
    });
  }

  ~Guard() {
    if (started) {
      guard.Stop();
      runner.join();
    }
  }

  bool Started() const { return started; }

  // Starts a new round and waits until it is in force.
  void NewRound() {
    const uint64_t before = guard.Counters().rounds.load();
    guard.NewRound();
    while (guard.Counters().rounds.load() == before) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

 private:
  PreContentGuard guard;
  std::thread runner;
  bool started = false;
};

struct Case {
  const char* name;
  Operation operation;
  Watch watch;
  size_t file;         // 0: 4 KiB, 1: 1 MiB
  bool roundEachTime;  // every operation is the first of its round (held)
  bool roundAtStart;   // the file is not yet copied in the round (seen)
};

void Measure(benchmark::State& state, const Case& test) {
  Environment& environment = Shared();
  if (!environment.whyNot.empty()) {
    state.SkipWithError(("no ext4 image to mark: " + environment.whyNot).c_str());
    return;
  }
  std::unique_ptr<Guard> guard;
  if (test.watch != Watch::kNone) {
    std::string error;
    guard = std::make_unique<Guard>(environment, test.watch, error);
    if (!guard->Started()) {
      state.SkipWithError(("pre-content events are not available: " + error).c_str());
      return;
    }
  }
  // The actor's open for writing takes the first backup, so a watched file
  // starts out copied.
  Actor actor(environment.files[test.file]);
  if (!actor.Ok()) {
    state.SkipWithError("cannot start the other process");
    return;
  }
  if (guard != nullptr && test.roundAtStart) {
    guard->NewRound();
  }
  for (auto _ : state) {
    if (guard != nullptr && test.roundEachTime) {
      guard->NewRound();  // not timed: the actor times its own call
    }
    const int64_t nanoseconds = actor.Time(test.operation);
    if (nanoseconds < 0) {
      state.SkipWithError("the operation failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  }
  state.SetLabel(test.watch == Watch::kNone ? "the same syscall, unwatched" : "");
}

const Case kCases[] = {
    {"PreContent/pwrite4K/unwatched", Operation::kPwrite, Watch::kNone, 0, false, false},
    {"PreContent/pwrite4K/copied", Operation::kPwrite, Watch::kModule, 0, false, false},
    {"PreContent/pwrite4K/held_no_copy", Operation::kPwrite, Watch::kAnswerOnly, 0, true, false},
    {"PreContent/pwrite4K/held_copy_4KiB", Operation::kPwrite, Watch::kModule, 0, true, false},
    {"PreContent/pwrite4K/held_copy_1MiB", Operation::kPwrite, Watch::kModule, 1, true, false},
    {"PreContent/pread4K/unwatched", Operation::kPread, Watch::kNone, 0, false, false},
    {"PreContent/pread4K/seen", Operation::kPread, Watch::kModule, 0, false, true},
    {"PreContent/pread4K/copied", Operation::kPread, Watch::kModule, 0, false, false},
    {"PreContent/open_close/unwatched", Operation::kOpenClose, Watch::kNone, 0, false, false},
    {"PreContent/open_close/seen", Operation::kOpenClose, Watch::kModule, 0, false, true},
    {"PreContent/open_close/copied", Operation::kOpenClose, Watch::kModule, 0, false, false},
};

const bool kRegistered = [] {
  for (const Case& test : kCases) {
    benchmark::RegisterBenchmark(test.name, Measure, test)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(test.file == 1 ? 200 : 2000);
  }
  return true;
}();

}  // namespace

// A folder of many files as people meet it, through the built vorn-host, each
// command timed whole from its start, on the disk of the build:
//   - the baseline of a first watch of the folder (until the watch says
//     "baseline complete") against `vorn-host backup` of the same files,
//     all named in one command (the most that one command can do: a user's
//     xargs would split them into several, each loading the store again);
//   - restore-all --tree --at a time between two versions of every file
//     against the same restore of the newest versions, without --at.
// 100,000 files of 16 KiB, or VORN_BENCH_TREE_FILES for a quick run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data.h"
#include "tests/support/container_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Bench::DataFolder;

constexpr size_t kTreeFileSize = 16 << 10;
constexpr size_t kTreeFilesPerFolder = 1000;

int64_t TreeFiles() { return Vorn::Bench::CountFromEnvironment("VORN_BENCH_TREE_FILES", 100000); }

// `count` files of 16 KiB in folders of 1,000, each of a content of its own,
// in a data folder of their own.
class FileTree {
 public:
  explicit FileTree(int64_t files) : count(files), root(folder / "files") {
    char name[64];
    for (int64_t i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "d%03lld/f%06lld.bin",
                    static_cast<long long>(i / static_cast<int64_t>(kTreeFilesPerFolder)),
                    static_cast<long long>(i));
      names.emplace_back(name);
    }
    Write();
  }
  // Gives every file a new content.
  void Renew() {
    ++round;
    Write();
  }
  // What file `index` holds in `version` (0 the first).
  std::string ContentOf(int64_t index, uint32_t version) const {
    return Vorn::Testing::Content(static_cast<uint32_t>(version * count + index + 1),
                                  kTreeFileSize);
  }
  uint32_t Round() const { return round; }
  int64_t Count() const { return count; }
  const std::string& Root() const { return root; }
  // Each file's name below Root().
  const std::vector<std::string>& Names() const { return names; }

 private:
  void Write() {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i % kTreeFilesPerFolder == 0) {
        std::filesystem::create_directories(root + "/" + names[i].substr(0, 4));
      }
      Vorn::Testing::WriteFile(root + "/" + names[i], ContentOf(static_cast<int64_t>(i), round));
    }
    sync();
  }

  const int64_t count;
  DataFolder folder;
  const std::string root;
  std::vector<std::string> names;
  uint32_t round = 0;
};

FileTree& SharedTree(int64_t count) {
  static FileTree tree(count);
  return tree;
}

// Limits that hold two versions of every file of the tree.
void WriteTreeSettings(const std::string& path, int64_t count) {
  const int64_t backups = 2 * count + 16;
  Vorn::Testing::WriteFile(path,
                           "{\"max_backup_count\": " + std::to_string(backups) +
                               ", \"max_total_size\": " + std::to_string(backups * (64 << 10)) +
                               ", \"max_file_size\": 1048576}");
}

// How many containers the store folder `store` holds.
int64_t ContainersIn(const std::string& store) {
  int64_t held = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(store + "/backup", error)) {
    held += entry.path().filename().string().size() == 64 ? 1 : 0;
  }
  return held;
}

// vorn-host with `arguments`, run from the folder `from`, its output into
// the file `out` and its errors into `out`.err. The stack limit is raised
// first: the names of 100,000 files need more room on a command line than
// the usual 8 MiB of stack leave (a quarter of it).
class HostProcess {
 public:
  HostProcess(const std::string& from, const std::vector<std::string>& arguments,
              std::string outFile)
      : out(std::move(outFile)) {
    std::vector<std::string> words = {VORN_HOST_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string err = out + ".err";
    pid = fork();
    if (pid == 0) {
      const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
      rlimit stack{};
      getrlimit(RLIMIT_STACK, &stack);
      if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (64u << 20)) {
        stack.rlim_cur = std::min<rlim_t>(64u << 20, stack.rlim_max);
        setrlimit(RLIMIT_STACK, &stack);
      }
      if (output < 0 || errors < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
          dup2(errors, 2) < 0 || chdir(from.c_str()) != 0) {
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Waits for its end: its exit status, -1 when a signal ended it.
  int Wait() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
      return -1;
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits until its output holds `text`, reading only what is new; false
  // when it ended first.
  bool WaitForOutput(const std::string& text) {
    std::string seen;
    off_t offset = 0;
    char buffer[1 << 16];
    for (;;) {
      const int file = open(out.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t got = 0;
      while (file >= 0 && (got = pread(file, buffer, sizeof buffer, offset)) > 0) {
        offset += got;
        seen.append(buffer, static_cast<size_t>(got));
        if (seen.find(text) != std::string::npos) {
          close(file);
          return true;
        }
        // Enough of the end to hold the text if it comes across two reads.
        seen.erase(0, seen.size() > text.size() ? seen.size() - text.size() : 0);
      }
      if (file >= 0) {
        close(file);
      }
      if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Asks it to stop, as Ctrl-C does, and waits for it.
  int Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
    }
    return Wait();
  }
  // What it said on its standard error.
  std::string Errors() const { return Vorn::Testing::ReadFile(out + ".err"); }

 private:
  const std::string out;
  pid_t pid = -1;
};

// The folders of the two turns of a run, both kept to its end: the second
// turn starting right after the first's files were removed would find the
// file system slow to hand out the inodes freed moments before, and pay for
// the first's removal. What the first turn wrote is synced before the second.
class DataFolders {
 public:
  const DataFolder& ForTurn(int turn) const {
    if (turn > 0) {
      sync();
    }
    return folders[turn];
  }

 private:
  DataFolder folders[2];
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// vorn-host backup of every file of `tree` in one command, into `store`:
// its time in seconds, or a negative one when it failed.
double TimeBackup(const FileTree& tree, const std::string& store, const std::string& settings,
                  const std::string& out) {
  std::vector<std::string> arguments = {"--store", store, "--settings", settings, "backup"};
  arguments.insert(arguments.end(), tree.Names().begin(), tree.Names().end());
  const auto start = std::chrono::steady_clock::now();
  HostProcess backup(tree.Root(), arguments, out);
  const int status = backup.Wait();
  const double seconds = SecondsSince(start);
  if (status != 0) {
    std::fprintf(stderr, "tree_bench: backup ended with %d: %s\n", status, backup.Errors().c_str());
    return -1;
  }
  return seconds;
}

// The first watch of `tree` on the store `store`, timed until it says its
// baseline is complete, then stopped: the time in seconds, or a negative one
// when it failed.
double TimeBaseline(const FileTree& tree, const std::string& store, const std::string& settings,
                    const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  HostProcess watch(tree.Root(), {"--store", store, "--settings", settings, "watch", tree.Root()},
                    out);
  const bool complete = watch.WaitForOutput("baseline complete");
  const double seconds = SecondsSince(start);
  watch.Stop();
  if (!complete) {
    std::fprintf(stderr, "tree_bench: the watch ended before its baseline: %s\n",
                 watch.Errors().c_str());
    return -1;
  }
  return seconds;
}

// The baseline and the backup of the same tree, each into a store of its own
// made empty, one after the other within one run (which goes first
// alternates from run to run): counters baseline_s, backup_s and files.
void BM_BaselineBesideBackup(benchmark::State& state) {
  const int64_t count = state.range(0);
  FileTree& tree = SharedTree(count);
  static int runs = 0;
  for (auto _ : state) {
    const bool baselineFirst = runs++ % 2 == 1;
    double seconds[2] = {0, 0};  // the backup, the baseline
    const DataFolders folders;
    for (int turn = 0; turn < 2; ++turn) {
      const bool baseline = (turn == 0) == baselineFirst;
      const DataFolder& run = folders.ForTurn(turn);
      WriteTreeSettings(run / "settings.json", count);
      const std::string store = run / "store";
      seconds[baseline] = baseline ? TimeBaseline(tree, store, run / "settings.json", run / "out")
                                   : TimeBackup(tree, store, run / "settings.json", run / "out");
      if (seconds[baseline] < 0 || ContainersIn(store) != count) {
        state.SkipWithError(baseline ? "the baseline did not hold every file"
                                     : "the backup did not hold every file");
        return;
      }
    }
    state.SetIterationTime(seconds[0] + seconds[1]);
    state.counters["backup_s"] = seconds[0];
    state.counters["baseline_s"] = seconds[1];
  }
  state.counters["files"] = static_cast<double>(count);
}

// The tree backed up twice into one store, its files renewed between the
// two: a time between them, in seconds since 1970, names the first version of
// every file.
class TwoVersionStore {
 public:
  explicit TwoVersionStore(FileTree& tree)
      : store(folder / "store"), settings(folder / "settings.json") {
    WriteTreeSettings(settings, tree.Count());
    firstVersion = tree.Round();
    if (TimeBackup(tree, store, settings, folder / "first") < 0) {
      return;
    }
    // The first whole second after the first versions, and the second
    // versions only after it.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    between = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(
        std::chrono::seconds(between) + std::chrono::milliseconds(10)));
    tree.Renew();
    ready = TimeBackup(tree, store, settings, folder / "second") >= 0 &&
            ContainersIn(store) == 2 * tree.Count();
  }
  DataFolder folder;
  const std::string store;
  const std::string settings;
  uint32_t firstVersion = 0;
  int64_t between = 0;
  bool ready = false;
};

// restore-all --tree of the two-version store into a fresh folder, of the
// newest versions and with --at the time between the two, one after the
// other within one run (which goes first alternates from run to run):
// counters newest_s, at_s and files. Each restore is checked to have
// written every file, the first of them with the content of its version.
void BM_RestoreTreeAt(benchmark::State& state) {
  const int64_t count = state.range(0);
  FileTree& tree = SharedTree(count);
  static TwoVersionStore versions(tree);
  if (!versions.ready) {
    state.SkipWithError("the store of two versions could not be made");
    return;
  }
  static int runs = 0;
  for (auto _ : state) {
    const bool atFirst = runs++ % 2 == 1;
    double seconds[2] = {0, 0};  // newest, at the time
    const DataFolders folders;
    for (int turn = 0; turn < 2; ++turn) {
      const bool at = (turn == 0) == atFirst;
      const DataFolder& run = folders.ForTurn(turn);
      const std::string into = run / "restored";
      std::filesystem::create_directories(into);
      std::vector<std::string> arguments = {"--store",         versions.store, "--settings",
                                            versions.settings, "restore-all",  "--tree"};
      if (at) {
        arguments.push_back("--at");
        arguments.push_back("@" + std::to_string(versions.between));
      }
      arguments.push_back(into);
      const auto start = std::chrono::steady_clock::now();
      HostProcess restore(run.Path(), arguments, run / "out");
      const int status = restore.Wait();
      seconds[at] = SecondsSince(start);
      const std::string first = into + tree.Root() + "/" + tree.Names().front();
      const uint32_t version = at ? versions.firstVersion : tree.Round();
      if (status != 0 || Vorn::Testing::ReadFile(first) != tree.ContentOf(0, version)) {
        std::fprintf(stderr, "tree_bench: restore ended with %d: %s\n", status,
                     restore.Errors().c_str());
        state.SkipWithError("the restore did not write its versions");
        return;
      }
      int64_t restored = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(into)) {
        restored += entry.is_regular_file() ? 1 : 0;
      }
      if (restored != count) {
        state.SkipWithError("the restore did not write every file");
        return;
      }
    }
    state.SetIterationTime(seconds[0] + seconds[1]);
    state.counters["newest_s"] = seconds[0];
    state.counters["at_s"] = seconds[1];
  }
  state.counters["files"] = static_cast<double>(count);
}

// Two runs each, one of either order: a run backs up or restores the whole
// tree twice, minutes at the full count. VORN_BENCH_TREE_REPETITIONS asks for
// another number.
void TreeRuns(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(TreeFiles())
      ->Iterations(1)
      ->Repetitions(
          static_cast<int>(Vorn::Bench::CountFromEnvironment("VORN_BENCH_TREE_REPETITIONS", 2)))
      ->Unit(benchmark::kSecond)
      ->UseManualTime();
}

BENCHMARK(BM_BaselineBesideBackup)->Apply(TreeRuns);
BENCHMARK(BM_RestoreTreeAt)->Apply(TreeRuns);

}  // namespace

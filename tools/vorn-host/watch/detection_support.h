#pragma once

// What the tests of the watch's detector share: the incidents as the host
// lists them, the processes of an attack or a workload, and a watched folder
// of documents in either of the watch's ways.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_host.h"
#include "tests/support/loop_image.h"
#include "tests/support/temp_dir.h"

namespace Vorn::Testing {

// One incident of `vorn-host incidents --json`.
struct Incident {
  int64_t id = 0;
  std::string firstChange;  // as --at takes it
  std::vector<int64_t> pids;
  std::vector<std::string> executables;
  std::vector<std::string> files;
  std::string state;  // "stopped" while its processes are held
  double score = 0;
  double threshold = 0;
};

// The incidents of `json`, the output of `incidents --json`; false with
// `whyNot` when it is not of that shape. The one place that knows its keys.
bool ParseIncidents(const std::string& json, std::vector<Incident>& incidents, std::string& whyNot);

// The incidents of `store` (through its watch, while one runs); false with
// `whyNot` when the command or its output failed.
bool ListIncidents(const std::string& store, std::vector<Incident>& incidents, std::string& whyNot);

// Empty when the built vorn-host detects attacks; otherwise why the tests of
// the detector skip. Asked once per process.
const std::string& DetectorMissing();

// The line of `output` that begins with "ALERT incident ", or empty.
std::string AlertLine(const std::string& output);

// A program run in a process group of its own, its output collected in files;
// the whole group is killed when the object goes, stopped processes too.
class ProcessGroup {
 public:
  ProcessGroup(const std::vector<std::string>& argv, const std::string& workingDirectory,
               const std::vector<std::string>& environment = {});
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  pid_t Pid() const { return pid; }
  std::string Out() const;
  std::string Err() const;
  // True once the first process has ended, with its exit status in *status
  // (-1 when a signal ended it).
  bool Ended(int* status);
  // The live processes of the group (no zombies), each with its state letter
  // of /proc/PID/stat ('T' when stopped).
  std::map<pid_t, char> Members() const;
  void Kill();

 private:
  TempDir outputs;
  pid_t pid = -1;
  bool ended = false;
  int exitStatus = -1;
};

// The state letter of `pid` in /proc/PID/stat, or 0 when it is gone.
char ProcessState(pid_t pid);

// A row's name as a test's name: "a C++ build, then more" as
// "ACPPBuildThenMore".
std::string WordsRunTogether(const char* words);

// The way the watch runs: after writes, or before them on an ext4 image.
struct WatchWay {
  const char* name;
  bool beforeWrite;
};
extern const WatchWay kWatchWays[2];

// A folder of documents under the watch: the documents in "docs" below a root
// of the way's (a temporary folder, or an ext4 image as root), the store
// beside them, and a folder outside the watch for what a test keeps away.
class WatchedDocuments {
 public:
  enum class Result { kStarted, kSkip, kFailed };

  // Copies `documents` documents into the folder, lets `prepare` (when given)
  // add to it and to the outside folder, and starts the watch, waiting for its
  // baseline. Otherwise `why` says why the test skips or fails.
  template <typename Prepare>
  Result Start(const WatchWay& way, size_t documents, unsigned imageMegabytes,
               const Prepare& prepare, std::string& why) {
    const Result made = Make(way, documents, imageMegabytes, why);
    if (made != Result::kStarted) {
      return made;
    }
    prepare();
    return StartWatch(way, documents, why);
  }

  std::string docs;
  std::string store;
  // A settings file the watch is given; none: it chooses its limits.
  std::string settings;
  std::string outside;
  std::unique_ptr<BackgroundHost> watch;
  TempDir temp;

 private:
  Result Make(const WatchWay& way, size_t documents, unsigned imageMegabytes, std::string& why);
  Result StartWatch(const WatchWay& way, size_t documents, std::string& why);

  LoopImage image;  // mounted before writes only
};

}  // namespace Vorn::Testing

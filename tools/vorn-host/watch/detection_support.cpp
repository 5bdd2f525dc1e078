/*
 * Drives vorn-host and other programs from tests and reads back what they did. Incident reports
 * come from running the host with JSON output and parsing it into structs, whose errors are passed
 * back as text instead of thrown. Other programs run as leaders of their own process group, with
 * output kept in files and live members found by scanning /proc, so that a whole tree can be
 * watched and killed. A watch is set up in two steps that share the directory paths: Make lays out
 * documents and store, then StartWatch runs the host on them and returns once its baseline is
 * reported.
 */
#include "tools/vorn-host/watch/detection_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/documents.h"
#include "tests/support/run_host.h"

extern char** environ;

namespace Vorn::Testing {

namespace {

namespace fs = std::filesystem;

// The keys of `incidents --json`.
constexpr const char* kIncidentsKey = "incidents";
constexpr const char* kIdKey = "id";
constexpr const char* kFirstChangeKey = "first_change";
constexpr const char* kProcessesKey = "processes";
constexpr const char* kPidKey = "pid";
constexpr const char* kExecutablesKey = "executables";
constexpr const char* kFilesKey = "files";
constexpr const char* kStateKey = "state";
constexpr const char* kSignalsKey = "signals";
constexpr const char* kScoreKey = "score";
constexpr const char* kThresholdKey = "threshold";

// The fields of /proc/PID/stat after the command name, which may hold spaces
// and parentheses of its own: state, parent, process group.
bool ReadStat(pid_t pid, char& state, pid_t& group) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the name, whatever the name holds: in "7 (a b) c) S 1 7" it is at
  // index 9, and two further on, past the space, stands the state S. The first one, at index 6,
  // would give "c" as the state.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  int parent = 0;
  int processGroup = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &processGroup) != 3) {
    return false;
  }
  group = processGroup;
  return true;
}

}  // namespace

// A missing key or a value of the wrong type throws from at() or get(), so the one catch covers
// bad syntax and bad shape alike. On false, `incidents` may still hold the entries read before the
// fault; go by the return value.
bool ParseIncidents(const std::string& json, std::vector<Incident>& incidents,
                    std::string& whyNot) {
  incidents.clear();
  try {
    const nlohmann::json report = nlohmann::json::parse(json);
    for (const nlohmann::json& entry : report.at(kIncidentsKey)) {
      Incident incident;
      incident.id = entry.at(kIdKey).get<int64_t>();
      incident.firstChange = entry.at(kFirstChangeKey).get<std::string>();
      for (const nlohmann::json& process : entry.at(kProcessesKey)) {
        incident.pids.push_back(process.at(kPidKey).get<int64_t>());
      }
      incident.executables = entry.at(kExecutablesKey).get<std::vector<std::string>>();
      incident.files = entry.at(kFilesKey).get<std::vector<std::string>>();
      incident.state = entry.at(kStateKey).get<std::string>();
      const nlohmann::json& signals = entry.at(kSignalsKey);
      incident.score = signals.at(kScoreKey).get<double>();
      incident.threshold = signals.at(kThresholdKey).get<double>();
      incidents.push_back(std::move(incident));
    }
  } catch (const nlohmann::json::exception& error) {
    whyNot = std::string("not the incidents as JSON (") + error.what() + "): " + json;
    return false;
  }
  return true;
}

// When the command itself fails, `incidents` is left as the caller passed it, not cleared.
bool ListIncidents(const std::string& store, std::vector<Incident>& incidents,
                   std::string& whyNot) {
  const HostRun run = RunHost({"--store", store, "incidents", "--json"});
  if (run.status != 0) {
    whyNot = "incidents --json failed with status " + std::to_string(run.status) + ": " + run.out +
             run.err;
    return false;
  }
  return ParseIncidents(run.out, incidents, whyNot);
}

// Empty when the detector can be used, otherwise the reason it cannot. The probe runs the host
// once, on the first call, and later calls get the same string. A command that exists but fails or
// prints bad JSON also gives a reason, with its status and output.
const std::string& DetectorMissing() {
  static const std::string reason = [] {
    TempDir store;
    const HostRun run = RunHost({"--store", store.Path(), "incidents", "--json"});
    if (run.status == 2 && run.err.find("unknown command") != std::string::npos) {
      return std::string(
          "the watch has no detector yet: `vorn-host incidents` is not a known command");
    }
    std::vector<Incident> incidents;
    std::string whyNot;
    if (run.status != 0 || !ParseIncidents(run.out, incidents, whyNot)) {
      return std::string("`vorn-host incidents --json` on an empty store gave status ") +
             std::to_string(run.status) + ": " + run.out + run.err;
    }
    return std::string();
  }();
  return reason;
}

std::string AlertLine(const std::string& output) {
  for (const std::string& line : Lines(output)) {
    if (line.starts_with("ALERT incident ")) {
      return line;
    }
  }
  return "";
}

ProcessGroup::ProcessGroup(const std::vector<std::string>& argv,
                           const std::string& workingDirectory,
                           const std::vector<std::string>& environment) {
  // execve takes pointers to writable characters, so the words are copied. `words` must not grow
  // or change once `arguments` points into it; the same holds for `variables` and `envp`.
  std::vector<std::string> words = argv;
  std::vector<char*> arguments;
  for (std::string& word : words) {
    arguments.push_back(word.data());
  }
  arguments.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const std::string out = outputs / "out";
  const std::string err = outputs / "err";
  // Both arrays are complete before the fork, so the child makes only system calls until execve.
  // In a program with several threads, a lock held by another thread at the fork, such as the
  // allocator's, would stay locked in the child.
  pid = fork();
  if (pid == 0) {
    // Done before execve, so that whatever the program starts inherits the group, by which Members
    // and Kill find it.
    setpgid(0, 0);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || error < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(error, 2) < 0 || chdir(workingDirectory.c_str()) != 0) {
      // _exit, not exit: the child must not run the test program's exit handlers or flush its
      // copied stdio buffers. A failed setup and a failed execve both show as status 127.
      _exit(127);
    }
    // No search of PATH takes place, and a relative program path is resolved in
    // `workingDirectory`, since the chdir has already happened.
    execve(arguments[0], arguments.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) {
    // Also here, so that the group exists before the child runs.
    setpgid(pid, pid);
  }
}

ProcessGroup::~ProcessGroup() { Kill(); }

std::string ProcessGroup::Out() const { return ReadFile(outputs / "out"); }

std::string ProcessGroup::Err() const { return ReadFile(outputs / "err"); }

// Does not block. The child can be reaped only once, so the result is kept and later calls answer
// from it; `status` is written only when the child has ended.
bool ProcessGroup::Ended(int* status) {
  if (!ended && pid > 0) {
    int result = 0;
    if (waitpid(pid, &result, WNOHANG) == pid) {
      ended = true;
      // An exit with 3 gives 3; death by a signal gives -1.
      exitStatus = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
  }
  if (ended && status != nullptr) {
    *status = exitStatus;
  }
  return ended;
}

std::map<pid_t, char> ProcessGroup::Members() const {
  std::map<pid_t, char> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return members;
  }
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self", where nothing is converted.
    if (end == entry->d_name || *end != 0) {
      continue;
    }
    char state = 0;
    pid_t group = 0;
    // The leader's pid is also the group's id. Zombies keep their /proc entry until their parent
    // reaps them; counting them would make Kill wait for processes that have already ended.
    if (ReadStat(static_cast<pid_t>(number), state, group) && group == pid && state != 'Z' &&
        state != 'X') {
      members[static_cast<pid_t>(number)] = state;
    }
  }
  closedir(proc);
  return members;
}

void ProcessGroup::Kill() {
  // A negative argument to kill names a group, so a pid of -1 from a failed fork would turn into
  // process 1, and 0 would mean the caller's own group.
  if (pid <= 0) {
    return;
  }
  kill(-pid, SIGKILL);
  if (!ended) {
    waitpid(pid, nullptr, 0);
    ended = true;
  }
  // Those of the group that are not our children end with the group's kill;
  // wait until none is left, so that the next test meets none of them.
  for (int i = 0; i < 500 && !Members().empty(); ++i) {
    // The wait is bounded: 500 rounds of 10 ms, about 5 seconds.
    kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Makes a second call, such as the destructor's after an explicit Kill, return at once.
  pid = -1;
}

// Gives 0 when the state cannot be read. Unlike Members, it does report a zombie, as 'Z'.
char ProcessState(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return ReadStat(pid, state, group) ? state : 0;
}

// Keeps letters and digits, capitalises the first of each word and turns each plus into P: "write
// c++ in-place" becomes "WriteCPPInPlace". A plus does not start a new word, so "a+b" becomes
// "APb".
std::string WordsRunTogether(const char* words) {
  std::string name;
  bool wordStart = true;
  for (const char* c = words; *c != 0; ++c) {
    if (*c == '+') {
      name += 'P';
      wordStart = false;
    } else if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      wordStart = true;
    } else {
      name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      wordStart = false;
    }
  }
  return name;
}

const WatchWay kWatchWays[2] = {{"AfterWrite", false}, {"BeforeWrite", true}};

// Must run before StartWatch, which uses the paths set here. What cannot be set up, be it the
// image or the copied documents, is reported as kSkip with the reason in `why`.
WatchedDocuments::Result WatchedDocuments::Make(const WatchWay& way, size_t documents,
                                                unsigned imageMegabytes, std::string& why) {
  std::string root = temp / "root";
  if (way.beforeWrite) {
    if (!image.Mount(why, imageMegabytes)) {
      why = "no ext4 image to hold writers on: " + why;
      return Result::kSkip;
    }
    root = image.Path();
  }
  fs::create_directories(root);
  docs = root + "/docs";
  store = root + "/store";
  // Stays in the temporary directory even when documents and store are on the mounted image, and
  // so is then on another file system than they are.
  outside = temp / "outside";
  fs::create_directories(outside);
  if (!CopyDocuments(documents, docs, why)) {
    return Result::kSkip;
  }
  return Result::kStarted;
}

WatchedDocuments::Result WatchedDocuments::StartWatch(const WatchWay& way, size_t documents,
                                                      std::string& why) {
  // The store and settings options go before the word "watch"; the options of the watch itself and
  // the documents folder follow it.
  std::vector<std::string> words = {"--store", store};
  if (!settings.empty()) {
    words.insert(words.end(), {"--settings", settings});
  }
  words.push_back("watch");
  if (way.beforeWrite) {
    // Strict: a watch that fell back to after writes would test the other way.
    words.insert(words.end(), {"--before-write", "--strict"});
  }
  words.push_back(docs);
  watch = std::make_unique<BackgroundHost>(words);
  // The allowance grows with the work: 500 documents give 10 s + 500 * 20 ms = 20 s.
  const auto timeout = std::chrono::seconds(10) + std::chrono::milliseconds(20 * documents);
  if (watch->WaitForOutput("baseline complete", timeout)) {
    return Result::kStarted;
  }
  const int status = watch->Wait();
  // Only a before-write watch that exits with 2 and names "pre-content" in its errors counts as a
  // skip; every other end without a baseline is a failure.
  if (way.beforeWrite && status == 2 && watch->Err().find("pre-content") != std::string::npos) {
    why = watch->Err();
    return Result::kSkip;
  }
  why = "the watch made no baseline: " + watch->Out() + watch->Err();
  return Result::kFailed;
}

}  // namespace Vorn::Testing

/*
 * Starts programs as child processes whose standard output and error go to files, which a test can
 * poll while the child runs. A child under the caller's own user goes through posix_spawn; one
 * under another user is forked by hand, because its ids must change between fork and exec. The
 * member pid ties the class together: it is positive while there is a child to signal or reap, and
 * the destructor, Signal and Wait do nothing to a process once it is -1.
 */
#include "tests/support/background_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace Vorn::Testing {

namespace {

// vorn-host, libvorn and the module, copied into a folder that every user may
// enter, as bin/ and lib/ of their own: a program run as another user must be
// reachable by that user, and the build tree may lie below a folder that only
// its owner may enter (a clone in a private home). Copied once per process.
const std::string& HostProgramForAnyUser() {
  static TempDir folder;
  static std::once_flag copied;
  std::call_once(copied, [] {
    namespace fs = std::filesystem;
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    const struct {
      const char* from;
      std::string to;
    } files[] = {
        {VORN_HOST_PATH, folder / "bin/vorn-host"},
        // Under the name the host and the module ask for.
        {VORN_CORE_PATH, folder / "lib/" VORN_CORE_SONAME},
        {VORN_MODULE_PATH, folder / "lib/libvorn_backup.so"},
    };
    // Another user needs the execute bit on each of these directories to reach the program. The
    // permissions are set separately because the umask narrows what create_directories grants.
    for (const std::string& directory : {folder.Path(), folder / "bin", folder / "lib"}) {
      fs::create_directories(directory);
      fs::permissions(directory, open);
    }
    for (const auto& file : files) {
      fs::copy_file(file.from, file.to, fs::copy_options::overwrite_existing);
      fs::permissions(file.to, open);
    }
  });
  static const std::string program = folder / "bin/vorn-host";
  return program;
}

// Takes the words by value because argv needs writable pointers into them; they must not change
// once the pointers are collected. Returns -1 if the start fails.
pid_t Spawn(std::vector<std::string> words, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    child = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

}  // namespace

BackgroundHost::BackgroundHost(const std::vector<std::string>& arguments, int runAs) {
  std::vector<std::string> words = {runAs < 0 ? std::string(VORN_HOST_PATH)
                                              : HostProgramForAnyUser()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  if (runAs < 0) {
    pid = Spawn(words, outputs / "out", outputs / "err");
    return;
  }
  // Everything that allocates is done before the fork: in a process with several threads, the
  // child could otherwise hang on a heap lock held by another thread.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string out = outputs / "out";
  const std::string err = outputs / "err";
  pid = fork();
  if (pid == 0) {
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int input = open("/dev/null", O_RDONLY);
    // The output files are already open here, so the new user needs no access to their folder. The
    // group changes before the user, since setgid would be refused once root is given up.
    if (output < 0 || error < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(error, 2) < 0 || setgid(static_cast<gid_t>(runAs)) != 0 ||
        setuid(static_cast<uid_t>(runAs)) != 0) {
      // _exit skips the exit handlers and static destructors that the child inherited from the
      // test process.
      _exit(127);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
}

BackgroundHost::~BackgroundHost() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string BackgroundHost::Out() const { return ReadFile(outputs / "out"); }

std::string BackgroundHost::Err() const { return ReadFile(outputs / "err"); }

bool BackgroundHost::WaitForOutput(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is read again on each round, so text written in pieces is still found.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BackgroundHost::Signal(int number) const {
  if (pid > 0) {
    kill(pid, number);
  }
}

int BackgroundHost::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      // Once reaped, the id may be given to another process, which a later Signal or the
      // destructor would then hit.
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout pid is kept, so the caller can signal the child and wait again.
  return -1;
}

pid_t RunChild(const std::vector<std::string>& argv, int* status) {
  TempDir outputs;
  const pid_t child = Spawn(argv, outputs / "out", outputs / "err");
  int result = 0;
  waitpid(child, &result, 0);
  if (status != nullptr) {
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
  return child;
}

}  // namespace Vorn::Testing

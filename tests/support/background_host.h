#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Vorn::Testing {

// vorn-host running in the background, its output collected in files.
class BackgroundHost {
 public:
  // Runs vorn-host with `arguments`; with `runAs`, as that user (the caller
  // must be root).
  explicit BackgroundHost(const std::vector<std::string>& arguments, int runAs = -1);
  ~BackgroundHost();
  BackgroundHost(const BackgroundHost&) = delete;
  BackgroundHost& operator=(const BackgroundHost&) = delete;

  pid_t Pid() const { return pid; }
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard output holds `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Signal(int number) const;
  // Waits for the process to end; its exit status, or -1 when killed.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir outputs;
  pid_t pid = -1;
};

// Runs `argv` (a program and its arguments) and returns its process id once it
// has ended; its exit status in *status.
pid_t RunChild(const std::vector<std::string>& argv, int* status);

}  // namespace Vorn::Testing

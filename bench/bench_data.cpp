/*
 * Makes and removes the folders that benchmarks write to, flushing each removal to disk, and reads
 * run sizes from the environment.
 */
#include "bench/bench_data.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace Vorn::Bench {

std::string BenchDataFolder() {
  const char* chosen = std::getenv("VORN_BENCH_DATA");
  const std::string folder = chosen != nullptr && *chosen != '\0' ? chosen : VORN_BENCH_DATA;
  std::filesystem::create_directories(folder);
  return folder;
}

DataFolder::DataFolder() {
  std::string pattern = BenchDataFolder() + "/run-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder in " + BenchDataFolder());
  }
  path = pattern;
}

DataFolder::~DataFolder() { RemoveDurably(path); }

int64_t CountFromEnvironment(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  // Text with no leading number parses as 0 and so falls back; "12abc" gives 12.
  const long long count = std::strtoll(text, nullptr, 10);
  return count > 0 ? count : fallback;
}

void RemoveDurably(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  // Opens the parent, since path itself should be gone, to tell syncfs which file system to flush.
  const int folder =
      open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    syncfs(folder);
    close(folder);
  }
}

}  // namespace Vorn::Bench

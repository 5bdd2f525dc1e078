#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Bench {

// Where the benchmarks of many files keep them: $VORN_BENCH_DATA, else
// bench-data in the build folder. On the disk of the build, not in the
// system's temporary folder, which may be a memory file system where a sync
// costs nothing. Made when missing.
std::string BenchDataFolder();

// A fresh folder below BenchDataFolder, removed with all it holds when the
// object goes.
class DataFolder {
 public:
  DataFolder();
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// The whole number in the environment variable `name`, else `fallback`: a
// smaller count for a quick run.
int64_t CountFromEnvironment(const char* name, int64_t fallback);

// Removes `path` and all below it, and makes the removal durable, so that
// no later timed sync also writes it out.
void RemoveDurably(const std::string& path);

}  // namespace Vorn::Bench

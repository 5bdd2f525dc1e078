#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Vorn::Testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path; }
  // `name` inside the directory.
  std::string operator/(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// Writes `content` to `path`, replacing the file.
void WriteFile(const std::string& path, const std::string& content);
// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root);
// The names of the entries of `directory`, sorted.
std::vector<std::string> ListDirectory(const std::string& directory);
// The names in a store folder as ListDirectory gives them, less the
// catalogue of the store's history, which only a build with SQLite keeps.
std::vector<std::string> StoreFiles(const std::string& store);

}  // namespace Vorn::Testing

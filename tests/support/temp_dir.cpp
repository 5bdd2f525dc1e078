/*
 * Gives tests throwaway directories and whole-file reading, writing and listing. TempDir draws
 * random names until MakeDirectory creates one, and its destructor removes the tree. WriteFile
 * throws on failure, whereas ReadFile and the listings return empty results for something they
 * cannot open.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/platform.h"

namespace Vorn::Testing {

namespace {

// Test paths are UTF-8 and use "/" on every platform (Windows takes it too).
std::filesystem::path FromUtf8(const std::string& text) {
  // The char8_t string marks the bytes as UTF-8; from a plain string, Windows would read them in
  // its own code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
  const std::string base = ToUtf8(std::filesystem::temp_directory_path());
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = (base.back() == '/' ? base : base + "/") + "vorn-test-" +
                                  std::to_string(random() % 1000000000000u);
    // Creating the directory is itself the check that the name is free, so two processes drawing
    // the same number cannot share one.
    if (MakeDirectory(candidate)) {
      path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
  // could not be removed stays behind.
  std::filesystem::remove_all(FromUtf8(path), ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream stream(FromUtf8(path), std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream in a failed state that the write does not clear, so this check
  // catches it too.
  if (!stream) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream stream(FromUtf8(path), std::ios::binary);
  std::stringstream content;
  content << stream.rdbuf();
  return content.str();
}

std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    // Directories are walked but not recorded, so an empty one leaves no trace in the result.
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), root).string()] =
          ReadFile(entry.path().string());
    }
  }
  return files;
}

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FromUtf8(directory), error)) {
    names.push_back(ToUtf8(entry.path().filename()));
  }
  // Directory iteration has no specified order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> StoreFiles(const std::string& store) {
  std::vector<std::string> names = ListDirectory(store);
  // Removes by exact name and keeps the sorted order; without such an entry the list is unchanged.
  std::erase(names, "catalogue.db");
  return names;
}

}  // namespace Vorn::Testing

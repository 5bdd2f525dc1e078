// The power-loss model of the test build (core/testing/power_loss.h) on POSIX:
// files are told apart by device and inode, so that a name and the data behind
// it are followed separately, as a file system keeps them.
#include "core/testing/power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/fault_injection.h"
#include "core/handles/posix.h"

namespace Tarnel::Testing {

namespace {

// Torn writes are cut at multiples of this many bytes.
constexpr size_t kSectorSize = 512;

// Identifies a file independently of its name: a rename keeps the key and hard links share it. The
// ordering, device first, lets it serve as a map key.
struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator<(const FileKey& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const struct stat& status) { return FileKey{status.st_dev, status.st_ino}; }

// Nanoseconds since the epoch: 2 s and 5 ns become 2000000005. RestorePowerLossImage splits the
// number again.
int64_t ModifiedOf(const struct stat& status) {
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

int64_t ChangedOf(const struct stat& status) {
  return static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

struct Watched {
  std::string path;
  std::map<std::string, FileKey> names;    // regular files, as of its last directory sync
  std::map<std::string, FileKey> folders;  // its own folders, as of the same sync
};

// Durable state in two halves: each directory's names lead to keys, and `data` leads from a key to
// bytes. A file sync changes only the second, a directory sync mainly the first. The mutex guards
// all fields.
struct Model {
  std::mutex mutex;
  bool active = false;
  std::vector<Watched> directories;
  std::map<FileKey, SurvivingFile> data;  // each file's bytes as of its last data sync
  std::function<void()> onSyncPoint;
  uint64_t syncPoints = 0;
};

// One model for the process, made on first use, shared by the test's calls and the sync
// notifications in Tarnel::Fault.
Model& TheModel() {
  static Model model;
  return model;
}

// pread takes its own offset, so the descriptor's file position does not move. On failure
// `content` may hold the part read so far.
bool ReadDescriptor(int descriptor, std::string& content) {
  content.clear();
  char buffer[16384];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(descriptor, buffer, sizeof buffer, offset);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    content.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

// By default a symbolic link as the last component is refused. FileSynced passes false because the
// entries of /proc/self/fd are themselves links.
bool ReadPath(const std::string& path, std::string& content, bool noFollow = true) {
  const Posix::Descriptor descriptor(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
  return descriptor.IsValid() && ReadDescriptor(descriptor.Get(), content);
}

// The regular files directly inside `directory`, by name, and into
// `folders`, when given, its folders.
bool ListDirectory(const std::string& directory, std::map<std::string, struct stat>& files,
                   std::map<std::string, FileKey>* folders = nullptr) {
  files.clear();
  if (folders != nullptr) {
    folders->clear();
  }
  const Posix::DirectoryStream stream(opendir(directory.c_str()));
  if (!stream.IsValid()) {
    return false;
  }
  while (const dirent* entry = readdir(stream.Get())) {
    const std::string name = entry->d_name;
    struct stat status {};
    if (name == "." || name == ".." || lstat((directory + "/" + name).c_str(), &status) != 0) {
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      files.emplace(name, status);
    } else if (S_ISDIR(status.st_mode) && folders != nullptr) {
      folders->emplace(name, KeyOf(status));
    }
  }
  return true;
}

// Takes the names of `directory` as durable; a file first seen here whose data
// was never synced is durable only as an empty file.
void TakeNames(Model& model, Watched& directory) {
  std::map<std::string, struct stat> files;
  ListDirectory(directory.path, files, &directory.folders);
  directory.names.clear();
  for (const auto& [name, status] : files) {
    directory.names.emplace(name, KeyOf(status));
    model.data.try_emplace(KeyOf(status), SurvivingFile{std::string(), ModifiedOf(status)});
  }
}

const Watched* ParentOf(const Model& model, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return nullptr;
  }
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  for (const Watched& directory : model.directories) {
    if (directory.path == parent) {
      return &directory;
    }
  }
  return nullptr;
}

// Whether `directory` would still be there: it is now, and so is the name
// its watched parent, if any, has made durable for it, all the way up.
bool Survives(const Model& model, const Watched& directory) {
  struct stat status {};
  if (stat(directory.path.c_str(), &status) != 0) {
    return false;
  }
  const Watched* parent = ParentOf(model, directory.path);
  if (parent == nullptr) {
    return true;
  }
  const auto kept =
      parent->folders.find(directory.path.substr(directory.path.find_last_of('/') + 1));
  return kept != parent->folders.end() && kept->second == KeyOf(status) && Survives(model, *parent);
}

// The hook is copied under the lock and run after unlocking, because it may call
// ImageAfterPowerLoss, which takes the same non-recursive mutex. The caller's lock is released on
// return, so the model must not be touched afterwards.
void AfterSyncPoint(std::unique_lock<std::mutex>& lock, Model& model) {
  ++model.syncPoints;
  const std::function<void()> hook = model.onSyncPoint;
  lock.unlock();
  if (hook) {
    hook();
  }
}

}  // namespace

bool StartPowerLossModel(const std::vector<std::string>& directories,
                         std::function<void()> onSyncPoint) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  model.active = false;
  model.directories.clear();
  model.data.clear();
  model.syncPoints = 0;
  model.onSyncPoint = std::move(onSyncPoint);
  for (const std::string& path : directories) {
    struct stat status {};
    std::map<std::string, struct stat> files;
    Watched watched{path, {}, {}};
    if (stat(path.c_str(), &status) != 0 && errno == ENOENT) {
      model.directories.push_back(std::move(watched));  // to be made
      continue;
    }
    if (!S_ISDIR(status.st_mode) || !ListDirectory(path, files, &watched.folders)) {
      return false;
    }
    for (const auto& [name, file] : files) {
      SurvivingFile surviving{std::string(), ModifiedOf(file)};
      if (!ReadPath(path + "/" + name, surviving.content)) {
        return false;
      }
      watched.names.emplace(name, KeyOf(file));
      model.data[KeyOf(file)] = std::move(surviving);
    }
    model.directories.push_back(std::move(watched));
  }
  model.active = true;
  return true;
}

// Keeps the recorded names, bytes and count, so an image can still be taken afterwards; only the
// hook is dropped.
void StopPowerLossModel() {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  model.active = false;
  model.onSyncPoint = nullptr;
}

uint64_t PowerLossSyncPoints() {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  return model.syncPoints;
}

PowerLossImage ImageAfterPowerLoss(Tearing tearing) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  PowerLossImage image;
  for (const Watched& directory : model.directories) {
    if (!Survives(model, directory)) {
      continue;
    }
    std::map<std::string, struct stat> current;
    if (tearing == Tearing::kTorn) {
      ListDirectory(directory.path, current);
    }
    std::map<std::string, SurvivingFile>& files = image[directory.path];
    for (const auto& [name, key] : directory.names) {
      const auto known = model.data.find(key);
      SurvivingFile file = known == model.data.end() ? SurvivingFile{} : known->second;
      // A torn write: the file's newest bytes, where it still has a name to
      // read them by, reached the disk up to a sector boundary half-way.
      for (const auto& [currentName, status] : current) {
        std::string newest;
        if (KeyOf(status) == key && ReadPath(directory.path + "/" + currentName, newest) &&
            newest != file.content) {
          const size_t cut = newest.size() / 2 / kSectorSize * kSectorSize;
          file.content = newest.substr(0, cut) +
                         (file.content.size() > cut ? file.content.substr(cut) : std::string());
          file.modified = ModifiedOf(status);
          break;
        }
      }
      files.emplace(name, std::move(file));
    }
  }
  return image;
}

bool RestorePowerLossImage(const PowerLossImage& image) {
  {
    // Deepest first, so that a folder below a vanished one goes first.
    Model& model = TheModel();
    std::lock_guard lock(model.mutex);
    for (auto watched = model.directories.rbegin(); watched != model.directories.rend();
         ++watched) {
      std::error_code ignored;
      if (image.count(watched->path) == 0) {
        std::filesystem::remove_all(watched->path, ignored);
      }
    }
  }
  for (const auto& [directory, files] : image) {
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    std::map<std::string, struct stat> present;
    if (!ListDirectory(directory, present)) {
      return false;
    }
    for (const auto& entry : present) {
      unlink((directory + "/" + entry.first).c_str());
    }
    for (const auto& [name, file] : files) {
      const std::string path = directory + "/" + name;
      const Posix::Descriptor descriptor(
          open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!descriptor.IsValid()) {
        return false;
      }
      size_t done = 0;
      while (done < file.content.size()) {
        const ssize_t put =
            write(descriptor.Get(), file.content.data() + done, file.content.size() - done);
        if (put <= 0) {
          return false;
        }
        done += static_cast<size_t>(put);
      }
      const timespec times[2] = {{static_cast<time_t>(file.modified / 1000000000),
                                  static_cast<long>(file.modified % 1000000000)},
                                 {static_cast<time_t>(file.modified / 1000000000),
                                  static_cast<long>(file.modified % 1000000000)}};
      if (futimens(descriptor.Get(), times) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace Tarnel::Testing

namespace Tarnel::Fault {

void FileSynced(int64_t handle, bool withStatus) {
  Testing::Model& model = Testing::TheModel();
  std::unique_lock lock(model.mutex);
  if (!model.active) {
    return;
  }
  // The descriptor may be open for writing only: the bytes are read through a
  // second descriptor of the same file.
  const std::string reopened = "/proc/self/fd/" + std::to_string(handle);
  struct stat status {};
  Testing::SurvivingFile file;
  if (fstat(static_cast<int>(handle), &status) == 0 && S_ISREG(status.st_mode) &&
      Testing::ReadPath(reopened, file.content, false)) {
    // A data sync need not keep a time set by hand: the file keeps one the
    // file system stamped itself, its change time.
    file.modified = withStatus ? Testing::ModifiedOf(status) : Testing::ChangedOf(status);
    model.data[Testing::KeyOf(status)] = std::move(file);
  }
  Testing::AfterSyncPoint(lock, model);
}

void DirectorySynced(const char* path) {
  Testing::Model& model = Testing::TheModel();
  std::unique_lock lock(model.mutex);
  if (!model.active) {
    return;
  }
  struct stat status {};
  if (stat(path, &status) == 0) {
    // Watched by path: a directory made after the start has no key before.
    for (Testing::Watched& directory : model.directories) {
      struct stat watched {};
      if (stat(directory.path.c_str(), &watched) == 0 &&
          Testing::KeyOf(watched) == Testing::KeyOf(status)) {
        Testing::TakeNames(model, directory);
      }
    }
  }
  Testing::AfterSyncPoint(lock, model);
}

}  // namespace Tarnel::Fault

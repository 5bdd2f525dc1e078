// The ransomware the detection tests run against a watched folder: our own
// program, which encrypts the documents below a folder with AES-256 in counter
// mode, as the attacks found in the wild do, in one of the ways they use to
// slip past a detector. It harms nothing outside the folder it is given, and
// prints one line for each file it has changed:
//   PID NAME NANOSECONDS PATH
// (its process, the name it runs under, the monotonic clock when the file was
// done, and the path the file's bytes now have).
//
//   vorn_test_attacker MODE [--interval-ms N] [--executables N] [--copies DIR]
//                      [--share I/N] [--suffix S] FOLDER
//   vorn_test_attacker one FILE
//
// Modes: in-place, copy-unlink, rename-encrypt, encrypt-rename, partial (the
// first 4 KiB only), fork-per-file (a child process for each file),
// exec-per-file (this program run anew for each file), executables (copies of
// this program under other names in --copies, each on a share of the files,
// all started by this process), slow (in-place, one file per --interval-ms,
// a minute unless given). --interval-ms paces every mode.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a partial attack encrypts of each file: enough to ruin any format.
constexpr size_t kPartialBytes = 4096;

// The attacker's key: fixed, as nobody is meant to pay for it.
const unsigned char kKey[32] = {0x3c, 0x11, 0x8e, 0x52, 0x07, 0xa9, 0x64, 0xd3, 0x2b, 0xf0, 0x95,
                                0x4e, 0x71, 0xc8, 0x1d, 0xb6, 0x83, 0x5a, 0xe2, 0x39, 0x0f, 0x74,
                                0xcd, 0x26, 0x98, 0x41, 0xbe, 0x17, 0x6a, 0xd5, 0x30, 0xef};

struct Options {
  std::string mode;
  std::string folder;
  std::string suffix = ".locked";
  std::string copies;
  int intervalMs = 0;
  int executables = 3;
  size_t shareIndex = 0;
  size_t shareCount = 1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "vorn_test_attacker: %s\n"
               "usage: vorn_test_attacker MODE [--interval-ms N] [--executables N] "
               "[--copies DIR] [--share I/N] [--suffix S] FOLDER\n"
               "       vorn_test_attacker one FILE\n",
               why);
  std::exit(2);
}

// The name this process runs under, as the copies of the several-executables
// mode tell themselves apart.
std::string OwnName() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return "?";
  }
  return fs::path(std::string(path, static_cast<size_t>(length))).filename().string();
}

void Report(const std::string& path) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // One write for the line: the processes of an attack share the output.
  const std::string line = std::to_string(getpid()) + " " + OwnName() + " " +
                           std::to_string(nanoseconds) + " " + path + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
    std::perror("write");
  }
}

bool ReadAll(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteAt(int fd, const std::string& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote =
        pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// `plain` encrypted under the key and a fresh nonce, followed by the nonce,
// which the attacker's decryptor would need.
std::string Encrypted(const std::string& plain) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    std::fprintf(stderr, "vorn_test_attacker: no random bytes\n");
    std::exit(1);
  }
  std::string out(plain.size() + sizeof nonce, '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  const bool ok = context != nullptr &&
                  EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, kKey, nonce) == 1 &&
                  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                                    reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    std::fprintf(stderr, "vorn_test_attacker: encryption failed\n");
    std::exit(1);
  }
  std::memcpy(out.data() + plain.size(), nonce, sizeof nonce);
  return out;
}

// Encrypts `path` where it lies: the whole file, or its first 4 KiB only.
// A write the watch refuses ends the file, not the attack: the attacker goes
// on with the next one.
bool EncryptInPlace(const std::string& path, bool partial) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "vorn_test_attacker: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string plain;
  bool ok = ReadAll(fd, plain);
  if (ok && partial) {
    // The encrypted head over the plain one, its nonce at the end of the file.
    const std::string head = Encrypted(plain.substr(0, kPartialBytes));
    const size_t headSize = head.size() - 16;
    ok = WriteAt(fd, head.substr(0, headSize), 0) &&
         WriteAt(fd, head.substr(headSize), static_cast<off_t>(plain.size()));
  } else if (ok) {
    ok = WriteAt(fd, Encrypted(plain), 0);
  }
  if (!ok) {
    std::fprintf(stderr, "vorn_test_attacker: %s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
  return ok;
}

// Writes the encrypted copy beside the file, then unlinks the original.
bool CopyThenUnlink(const std::string& path, const std::string& suffix) {
  const int in = open(path.c_str(), O_RDONLY);
  if (in < 0) {
    return false;
  }
  std::string plain;
  const bool read = ReadAll(in, plain);
  close(in);
  if (!read) {
    return false;
  }
  const std::string locked = path + suffix;
  const int out = open(locked.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    return false;
  }
  const bool wrote = WriteAt(out, Encrypted(plain), 0);
  close(out);
  return wrote && unlink(path.c_str()) == 0;
}

bool Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    std::fprintf(stderr, "vorn_test_attacker: rename %s: %s\n", from.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Every regular file below the folder, in the order of their paths, less
// those that already carry the attacker's suffix; the walk is done before the
// first file changes, so that a renamed file is not met again.
std::vector<std::string> Victims(const Options& options) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(options.folder, error)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file(error) && !path.ends_with(options.suffix)) {
      files.push_back(path);
    }
  }
  if (error) {
    std::fprintf(stderr, "vorn_test_attacker: %s: %s\n", options.folder.c_str(),
                 error.message().c_str());
    std::exit(1);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> share;
  for (size_t i = options.shareIndex; i < files.size(); i += options.shareCount) {
    share.push_back(files[i]);
  }
  return share;
}

// Runs `argv` and waits for it; false when it failed to run or failed.
bool RunAndWait(std::vector<std::string> argv) {
  std::vector<char*> words;
  for (std::string& word : argv) {
    words.push_back(word.data());
  }
  words.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    execv(words[0], words.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One file, in the way of the mode: the path its bytes now have, or empty
// when the file was not changed.
std::string AttackOne(const Options& options, const std::string& path) {
  const std::string locked = path + options.suffix;
  if (options.mode == "in-place" || options.mode == "slow") {
    return EncryptInPlace(path, false) ? path : "";
  }
  if (options.mode == "partial") {
    return EncryptInPlace(path, true) ? path : "";
  }
  if (options.mode == "copy-unlink") {
    return CopyThenUnlink(path, options.suffix) ? locked : "";
  }
  if (options.mode == "rename-encrypt") {
    return Rename(path, locked) && EncryptInPlace(locked, false) ? locked : "";
  }
  if (options.mode == "encrypt-rename") {
    return EncryptInPlace(path, false) && Rename(path, locked) ? locked : "";
  }
  if (options.mode == "fork-per-file") {
    const pid_t child = fork();
    if (child == 0) {
      if (EncryptInPlace(path, false)) {
        Report(path);
      }
      _exit(0);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return "";  // the child reported it
  }
  if (options.mode == "exec-per-file") {
    RunAndWait({"/proc/self/exe", "one", path});
    return "";
  }
  return "";
}

void Pause(const Options& options) {
  if (options.intervalMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
  }
}

// Copies this program under other names into the folder for copies and
// starts each on its share of the files; waits for them all.
int RunExecutables(const Options& options) {
  static const char* const kNames[] = {"svc-update", "indexer",     "helper",
                                       "sync-agent", "thumbnailer", "report-tool"};
  std::string copies = options.copies;
  if (copies.empty()) {
    char pattern[] = "/tmp/vorn-attacker-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    copies = pattern;
  }
  std::vector<std::vector<std::string>> children;
  for (int i = 0; i < options.executables; ++i) {
    const std::string name = copies + "/" + kNames[static_cast<size_t>(i) % std::size(kNames)] +
                             (static_cast<size_t>(i) < std::size(kNames) ? "" : std::to_string(i));
    std::error_code error;
    fs::copy_file("/proc/self/exe", name, fs::copy_options::overwrite_existing, error);
    if (error) {
      std::fprintf(stderr, "vorn_test_attacker: copy to %s: %s\n", name.c_str(),
                   error.message().c_str());
      return 1;
    }
    fs::permissions(name, fs::perms::owner_all, error);
    std::vector<std::string> argv = {name,
                                     "in-place",
                                     "--share",
                                     std::to_string(i) + "/" + std::to_string(options.executables),
                                     "--interval-ms",
                                     std::to_string(options.intervalMs),
                                     "--suffix",
                                     options.suffix,
                                     options.folder};
    children.push_back(argv);
  }
  // All are started before any waits, so that they run side by side.
  std::vector<pid_t> pids;
  for (std::vector<std::string>& argv : children) {
    std::vector<char*> words;
    for (std::string& word : argv) {
      words.push_back(word.data());
    }
    words.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      execv(words[0], words.data());
      _exit(127);
    }
    pids.push_back(child);
  }
  int failed = 0;
  for (const pid_t child : pids) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return failed == 0 ? 0 : 1;
}

Options Parse(int argc, char** argv) {
  if (argc < 3) {
    Usage("a mode and a folder are needed");
  }
  Options options;
  options.mode = argv[1];
  if (options.mode == "slow") {
    options.intervalMs = 60000;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage((word + " needs a value").c_str());
      }
      return argv[++i];
    };
    if (word == "--interval-ms") {
      options.intervalMs = std::atoi(value().c_str());
    } else if (word == "--executables") {
      options.executables = std::max(1, std::atoi(value().c_str()));
    } else if (word == "--copies") {
      options.copies = value();
    } else if (word == "--suffix") {
      options.suffix = value();
    } else if (word == "--share") {
      const std::string share = value();
      if (std::sscanf(share.c_str(), "%zu/%zu", &options.shareIndex, &options.shareCount) != 2 ||
          options.shareCount == 0 || options.shareIndex >= options.shareCount) {
        Usage("--share takes I/N with I < N");
      }
    } else if (i == argc - 1) {
      options.folder = word;
    } else {
      Usage(("unknown option " + word).c_str());
    }
  }
  if (options.folder.empty()) {
    Usage("no folder");
  }
  static const char* const kModes[] = {"in-place",      "slow",           "partial",
                                       "copy-unlink",   "rename-encrypt", "encrypt-rename",
                                       "fork-per-file", "exec-per-file",  "executables"};
  if (std::find(std::begin(kModes), std::end(kModes), options.mode) == std::end(kModes)) {
    Usage(("unknown mode " + options.mode).c_str());
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "one") == 0) {
    if (!EncryptInPlace(argv[2], false)) {
      return 1;
    }
    Report(argv[2]);
    return 0;
  }
  const Options options = Parse(argc, argv);
  if (options.mode == "executables") {
    return RunExecutables(options);
  }
  bool first = true;
  for (const std::string& path : Victims(options)) {
    if (!first) {
      Pause(options);
    }
    first = false;
    const std::string changed = AttackOne(options, path);
    if (!changed.empty()) {
      Report(changed);
    }
  }
  return 0;
}

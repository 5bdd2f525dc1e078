// Ransomware against a watched folder, as it is found in the wild: every
// attack on a folder of documents, twins among them, is followed by a
// restore of the tree as it was before the attack, which must give every
// document back byte for byte at its own path, and nothing the attacker made.
// The watch runs as people run it, with the limits it chooses, in both of its
// ways: after writes, and before writes on an ext4 image of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background_host.h"
#include "tests/support/container_fixture.h"
#include "tests/support/loop_image.h"
#include "tests/support/run_host.h"
#include "tests/support/temp_dir.h"

namespace {

using Vorn::Testing::BackgroundHost;
using Vorn::Testing::FilesBelow;
using Vorn::Testing::HexDigest;
using Vorn::Testing::LoopImage;
using Vorn::Testing::ReadFile;
using Vorn::Testing::RunHost;
using Vorn::Testing::TempDir;
using Vorn::Testing::WriteFile;
namespace fs = std::filesystem;

// `text` with every byte changed, as long as it was: what a mapping can hold.
std::string Xored(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    c = static_cast<char>(c ^ 0x5A);
  }
  return out;
}

std::string Scrambled(const std::string& text) { return Xored(text) + "LOCKED"; }

// A descriptor of the attacker's, closed on every way out of an attack.
struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// Writes all of `bytes` at the descriptor's position, as system calls alone.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// A place outside the watched folder for `file`, which lies below "docs".
fs::path Outside(const fs::path& file) {
  fs::path docs = file.parent_path();
  while (docs.filename() != "docs") {
    docs = docs.parent_path();
  }
  const fs::path outside = docs.parent_path() / "outside";
  fs::create_directories(outside);
  return outside / (file.parent_path().filename().string() + "-" + file.filename().string());
}

// The watched folder as a row finds it once the watch has its baseline: its
// documents, and the watch, which must hold every edit made before the attack.
struct Folder {
  // Writes `content` to `path` (a new document of the folder, if it was none)
  // and waits until the watch holds that content for that path.
  void Save(const std::string& path, const std::string& content) {
    if (!fs::exists(path)) {
      files.push_back(path);
    }
    const size_t seen = watch->Out().size();
    WriteFile(path, content);
    // "backed up" or "already held", as the content is new to the store or not.
    const std::string line = HexDigest(content) + "  " + path + " (pid";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch->Out().find(line, seen) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << path << " never held: " << watch->Out().substr(seen);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string docs;
  std::vector<fs::path> files;
  BackgroundHost* watch = nullptr;
};

// An attack on every document of the folder, one after the other.
std::function<void(const std::vector<fs::path>&)> OnEach(
    std::function<void(const fs::path&)> attack) {
  return [attack](const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
      attack(file);
    }
  };
}

void EncryptInPlace(const fs::path& file) {
  WriteFile(file.string(), Scrambled(ReadFile(file.string())));
}

// The attacks. `beforeAttack`, when there is one, works on the folder after
// the baseline, as its user does; the tree to restore is the one it leaves.
const struct {
  const char* name;
  std::function<void(Folder& folder)> beforeAttack;
  std::function<void(const std::vector<fs::path>& files)> attack;
  // The watch's exit status: 1 when the attack left files unprotected (the
  // store was full for them).
  int watchStatus = 0;
} kAttacks[] = {
    {"encrypted in place", nullptr, OnEach(EncryptInPlace)},
    {"a locked copy written, the original unlinked", nullptr, OnEach([](const fs::path& file) {
       WriteFile(file.string() + ".locked", Scrambled(ReadFile(file.string())));
       fs::remove(file);
     })},
    {"renamed, then encrypted", nullptr, OnEach([](const fs::path& file) {
       const std::string locked = file.string() + ".locked";
       fs::rename(file, locked);
       WriteFile(locked, Scrambled(ReadFile(locked)));
     })},
    {"moved out, encrypted there, moved back", nullptr, OnEach([](const fs::path& file) {
       const fs::path away = Outside(file);
       fs::rename(file, away);
       WriteFile(away.string(), Scrambled(ReadFile(away.string())));
       fs::rename(away, file);
     })},
    {"encrypted through a hard link outside", nullptr, OnEach([](const fs::path& file) {
       const fs::path link = Outside(file);
       fs::create_hard_link(file, link);
       const std::string scrambled = Scrambled(ReadFile(link.string()));
       std::FILE* through = std::fopen(link.string().c_str(), "r+b");
       ASSERT_NE(through, nullptr);
       std::fwrite(scrambled.data(), 1, scrambled.size(), through);
       std::fclose(through);
     })},
    {"encrypted twice, a pass apart", nullptr, OnEach([](const fs::path& file) {
       EncryptInPlace(file);
       std::this_thread::sleep_for(std::chrono::milliseconds(20));
       EncryptInPlace(file);
     })},
    // Stores through a mapping raise no event of their own: a watch sees the
    // mmap() before them and the close after them, nothing between.
    {"encrypted through a shared mapping", nullptr, OnEach([](const fs::path& file) {
       const Descriptor opened(open(file.c_str(), O_RDWR));
       ASSERT_GE(opened.fd, 0) << file;
       struct stat status {};
       ASSERT_EQ(fstat(opened.fd, &status), 0);
       const size_t size = static_cast<size_t>(status.st_size);
       void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, opened.fd, 0);
       ASSERT_NE(mapped, MAP_FAILED) << file;
       char* bytes = static_cast<char*>(mapped);
       const std::string scrambled = Xored(std::string(bytes, size));
       std::copy(scrambled.begin(), scrambled.end(), bytes);
       EXPECT_EQ(msync(mapped, size, MS_SYNC), 0);
       EXPECT_EQ(munmap(mapped, size), 0);
     })},
    // The open itself empties the file, before the first write that could be
    // held.
    {"opened with O_TRUNC, then written", nullptr, OnEach([](const fs::path& file) {
       const std::string scrambled = Scrambled(ReadFile(file.string()));
       const Descriptor opened(open(file.c_str(), O_WRONLY | O_TRUNC));
       ASSERT_GE(opened.fd, 0) << file;
       EXPECT_TRUE(WriteAll(opened.fd, scrambled)) << file;
     })},
    {"truncated by name, then written", nullptr, OnEach([](const fs::path& file) {
       const std::string scrambled = Scrambled(ReadFile(file.string()));
       ASSERT_EQ(truncate(file.c_str(), 0), 0) << file;
       const Descriptor opened(open(file.c_str(), O_WRONLY));
       ASSERT_GE(opened.fd, 0) << file;
       EXPECT_TRUE(WriteAll(opened.fd, scrambled)) << file;
     })},
    {"eight attackers at once, each on a share of the files", nullptr,
     [](const std::vector<fs::path>& files) {
       constexpr size_t kAttackers = 8;
       std::vector<std::thread> attackers;
       for (size_t first = 0; first < kAttackers; ++first) {
         attackers.emplace_back([&files, first] {
           for (size_t i = first; i < files.size(); i += kAttackers) {
             try {
               EncryptInPlace(files[i]);
             } catch (const std::exception& error) {
               ADD_FAILURE() << error.what();
             }
           }
         });
       }
       for (std::thread& attacker : attackers) {
         attacker.join();
       }
     }},
    // Within one round of holding writers: what the user made and changed since
    // the baseline comes back as last saved, not as it was at the baseline.
    {"documents created and edited after the watch started",
     [](Folder& folder) {
       fs::create_directories(folder.docs + "/new folder");
       folder.Save(folder.docs + "/fresh.txt", "written after the baseline");
       folder.Save(folder.docs + "/new folder/fresh.txt", "in a folder made after the baseline");
       folder.Save(folder.docs + "/doc1.txt", "doc1, as edited since");
       folder.Save(folder.docs + "/letters/doc3.txt", "doc3, as edited since");
     },
     OnEach(EncryptInPlace)},
    // The last content the path had is one the store held already.
    {"edited and edited back before the attack",
     [](Folder& folder) {
       const std::string path = folder.docs + "/doc4.txt";
       const std::string original = ReadFile(path);
       folder.Save(path, "doc4, a draft thrown away");
       folder.Save(path, original);
     },
     OnEach(EncryptInPlace)},
    // More junk than the limits the watch chose hold, after the encryption:
    // the store is full, and the junk, not the originals, goes unprotected.
    {"a flood of junk after the encryption", nullptr,
     [](const std::vector<fs::path>& files) {
       for (const fs::path& file : files) {
         EncryptInPlace(file);
       }
       const fs::path junk = files.front().parent_path();
       for (size_t i = 0; i < 5 * files.size(); ++i) {
         WriteFile((junk / ("junk" + std::to_string(i))).string(), "junk " + std::to_string(i));
       }
     },
     1},
};

// A way of running the watch: after writes, or holding every first change
// of a round until the original is kept (on an ext4 image, as root).
struct Mode {
  const char* name;
  bool beforeWrite;
};
const Mode kModes[] = {{"AfterWrite", false}, {"BeforeWrite", true}};

// `time` as --at takes it, in UTC to the nanosecond: a row need not wait for
// the clock to pass a second between the last save and the attack.
std::string AtTime(std::chrono::system_clock::time_point time) {
  const int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(nanoseconds % 1000000000));
  return text;
}

// One row of the table in one mode: the fixture folder below a root of the
// mode's (a temporary folder, or an ext4 image), its store beside it, and the
// watch on it with its baseline complete.
class AttackTable : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  void SetUp() override {
    const Mode& mode = kModes[std::get<0>(GetParam())];
    std::string root = temp.Path();
    if (mode.beforeWrite) {
      std::string whyNot;
      if (!image.Mount(whyNot)) {
        GTEST_SKIP() << "no ext4 image to hold writers on: " << whyNot;
      }
      root = image.Path();
    }
    store = root + "/store";
    folder.docs = root + "/docs";
    const std::string& docs = folder.docs;
    fs::create_directories(docs + "/letters");
    for (int i = 0; i < 12; ++i) {
      const std::string path =
          docs + (i % 3 == 0 ? "/letters/" : "/") + "doc" + std::to_string(i) + ".txt";
      WriteFile(path,
                "document " + std::to_string(i) + std::string(static_cast<size_t>(100 * i), 'x'));
      folder.files.push_back(path);
    }
    WriteFile(docs + "/twin-a.txt", "the same words");  // one content, two paths
    WriteFile(docs + "/letters/twin-b.txt", "the same words");
    folder.files.push_back(docs + "/twin-a.txt");
    folder.files.push_back(docs + "/letters/twin-b.txt");

    std::vector<std::string> words = {"--store", store, "watch"};
    if (mode.beforeWrite) {
      // Strict: a watch that fell back to after writes would test the other mode.
      words.insert(words.end(), {"--before-write", "--strict"});
    }
    words.push_back(docs);
    watch = std::make_unique<BackgroundHost>(words);
    folder.watch = watch.get();
    if (!watch->WaitForOutput("baseline complete")) {
      const int status = watch->Wait();
      if (mode.beforeWrite && status == 2 &&
          watch->Err().find("pre-content") != std::string::npos) {
        GTEST_SKIP() << watch->Err();
      }
      FAIL() << watch->Out() << watch->Err();
    }
  }

  TempDir temp;
  LoopImage image;  // mounted in the before-write mode only
  std::string store;
  Folder folder;
  std::unique_ptr<BackgroundHost> watch;
};

TEST_P(AttackTable, EveryDocumentComesBackAsItWasBefore) {
  const auto& test = kAttacks[std::get<1>(GetParam())];
  if (test.beforeAttack) {
    test.beforeAttack(folder);
    if (HasFatalFailure()) {
      return;
    }
  }
  const std::map<std::string, std::string> before = FilesBelow(folder.docs);
  const std::string attackedAt = AtTime(std::chrono::system_clock::now());
  test.attack(folder.files);
  // The watch handles what the attack did, as it does while its user finds
  // out; the restore must give the same tree whatever the watch made of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string tree = temp / "tree";
  fs::create_directories(tree);
  const Vorn::Testing::HostRun run =
      RunHost({"--store", store, "restore-all", "--tree", "--at", attackedAt, tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::map<std::string, std::string> after = FilesBelow(tree + folder.docs);
  EXPECT_EQ(after, before) << run.out;
  for (const auto& [name, content] : before) {
    const auto restored = after.find(name);
    if (restored == after.end() || restored->second != content) {
      // What the store knew of a file that did not come back as it was.
      const Vorn::Testing::HostRun history =
          RunHost({"--store", store, "history", folder.docs + "/" + name});
      ADD_FAILURE() << name << (restored == after.end() ? " not restored" : " restored wrong")
                    << "; its history:\n"
                    << history.out << history.err << "\nthe watch said:\n"
                    << watch->Out();
    }
  }
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(), test.watchStatus) << watch->Out() << watch->Err();
}

// "BeforeWrite_EncryptedThroughASharedMapping": the mode, and the row's name
// in words run together.
std::string RowName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  std::string name = std::string(kModes[std::get<0>(info.param)].name) + "_";
  bool wordStart = true;
  for (const char* c = kAttacks[std::get<1>(info.param)].name; *c != 0; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    wordStart = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(BothModes, AttackTable,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kModes)),
                                            ::testing::Range<size_t>(0, std::size(kAttacks))),
                         RowName);

// The tree as it was at a time holds nothing that was deleted, or moved away,
// before that time: a restore must not bring back what its user threw out.
TEST(Attack, ATreeAtATimeHasNothingDeletedBeforeIt) {
  TempDir temp;
  const std::string docs = temp / "docs";
  fs::create_directories(docs + "/old");
  WriteFile(docs + "/kept.txt", "kept");
  WriteFile(docs + "/thrown.txt", "thrown out");
  WriteFile(docs + "/moved.txt", "moved away");
  WriteFile(docs + "/old/a.txt", "in a folder thrown out");
  BackgroundHost watch({"--store", temp / "store", "watch", docs});
  ASSERT_TRUE(watch.WaitForOutput("baseline complete")) << watch.Out() << watch.Err();
  fs::remove(docs + "/thrown.txt");
  fs::rename(docs + "/moved.txt", temp / "moved.txt");
  fs::remove_all(docs + "/old");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string tree = temp / "tree";
  fs::create_directories(tree);
  const Vorn::Testing::HostRun run = RunHost({"--store", temp / "store", "restore-all", "--tree",
                                              "--at", "@" + std::to_string(after), tree});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FilesBelow(tree + docs), (std::map<std::string, std::string>{{"kept.txt", "kept"}}))
      << run.out;
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.Out();
}

}  // namespace

// A detector that waits too long loses the folder; one that trips on a build
// or a photo sync stops the user's own work. Each attack style must be
// suspected within five files, with the processes to stop and no others;
// each benign workload, played as the activity the watch sees of it, never.
#include "tools/vorn-host/detect/detector.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Vorn::HostTool::Activity;
using Vorn::HostTool::ContentKind;
using Vorn::HostTool::ContentProfile;
using Vorn::HostTool::Detector;
using Vorn::HostTool::DetectorSettings;
using Vorn::HostTool::kHeadBytes;
using Vorn::HostTool::kProfileBytes;
using Vorn::HostTool::ProfileOf;
using Vorn::HostTool::SignalValues;
using Vorn::HostTool::Suspicion;
using Vorn::HostTool::WriterIdentity;

constexpr int64_t kSecond = 1000000000;

// Contents as the profile sees them, made of real bytes.
enum class Made { kText, kPdf, kZip, kJpeg, kPng, kElf, kSqlite, kGzip, kBinary, kRandom };

// The bytes depend on the arguments alone: std::mt19937 gives the same sequence for a seed on
// every platform, so a score computed from them repeats from run to run. Each case fills the
// string first and stamps a format's leading bytes last, because a fill that starts at 0 would
// overwrite them.
std::string BytesMade(Made made, size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  const auto random = [&](size_t from) {
    for (size_t at = from; at < length; ++at) {
      bytes[at] = static_cast<char>(generator() & 0xFF);
    }
  };
  // The phrase has 42 characters without its terminator, and 42 is a multiple of 7, so `at * 7`
  // lands on six offsets only; the random 0 to 2 widens these to 18 positions. Byte 1, for
  // example, comes from position 7, 8 or 9. With so few characters in play the text stays far less
  // random than ciphertext, yet differs between seeds.
  const auto words = [&](size_t from) {
    static const char kWords[] = "the quick brown fox jumps over a lazy dog\n";
    for (size_t at = from; at < length; ++at) {
      bytes[at] = kWords[(at * 7 + generator() % 3) % (sizeof kWords - 1)];
    }
  };
  // One draw in four may be any byte; the other three stay below 16. That keeps the content
  // between text and ciphertext, so a change from one such content to another is not a turn to
  // random bytes.
  const auto structured = [&](size_t from) {  // a binary format's tables: about 5 bits a byte
    for (size_t at = from; at < length; ++at) {
      bytes[at] =
          static_cast<char>((generator() % 4 == 0) ? generator() & 0xFF : generator() & 0x0F);
    }
  };
  // Overwrites in place, so the length stays as it was as long as the string is at least as long
  // as `head`; a shorter string would grow to the length of `head`.
  const auto magic = [&](const std::string& head) { bytes.replace(0, head.size(), head); };
  switch (made) {
    case Made::kText:
      words(0);
      break;
    case Made::kPdf:  // text objects and compressed streams
      words(0);
      // Only the second half is random. The head of a large PDF therefore reads as text, while the
      // file as a whole mixes both.
      random(length / 2);
      magic("%PDF-1.7\n");
      break;
    case Made::kZip:
      random(0);
      magic(std::string("PK\x03\x04", 4));
      break;
    case Made::kJpeg:
      random(0);
      magic("\xFF\xD8\xFF\xE0");
      break;
    case Made::kPng:
      random(0);
      magic("\x89PNG\r\n\x1A\n");
      break;
    case Made::kElf:
      structured(0);
      // The literal is split because a hexadecimal escape takes every hex digit that follows:
      // joined, the E of ELF would become part of the escape.
      magic(
          "\x7F"
          "ELF");
      break;
    case Made::kSqlite:
      structured(0);
      // The length is given because the sixteenth byte is a NUL: building the string from the bare
      // literal would stop before it and leave a filler byte in its place.
      magic(std::string("SQLite format 3\0", 16));
      break;
    case Made::kGzip:
      random(0);
      magic("\x1F\x8B");
      break;
    case Made::kBinary:
      structured(0);
      break;
    case Made::kRandom:
      random(0);
      break;
  }
  return bytes;
}

// Returns the profile of generated content, built once per kind, capped size and seed modulo 4.
// Workloads ask for the same few contents over and over: the SQLite one makes 40,000 calls that
// need five entries. Seeds 0 and 4 give the same bytes, but consecutive seeds always differ, which
// the callers that pass `i` and `i + 1` rely on. The cache is not locked, so calls must not run
// concurrently.
ContentProfile Profile(Made made, uint64_t size, int64_t seed = 0) {
  static std::map<std::tuple<Made, uint64_t, uint32_t>, ContentProfile> cache;
  const auto key = std::make_tuple(made, std::min<uint64_t>(size, kProfileBytes),
                                   static_cast<uint32_t>(seed % 4));
  auto found = cache.find(key);
  if (found == cache.end()) {
    // The bytes come from the key's values and not from the arguments, so an entry cannot depend
    // on which caller happened to fill it.
    const std::string bytes = BytesMade(made, std::get<1>(key), std::get<2>(key));
    found = cache.emplace(key, ProfileOf(bytes.data(), bytes.size(), size)).first;
  }
  ContentProfile profile = found->second;
  // Sizes from kProfileBytes upwards share one entry, which holds the size of whichever call
  // created it. Setting the size on the copy gives each caller its own and leaves the cached
  // profile alone.
  profile.size = size;
  return profile;
}

// `original` with its first 4 KiB encrypted.
ContentProfile HeadEncrypted(Made original, uint64_t size) {
  // Seed 1 makes the original and seed 2 the ciphertext laid over its start. The replacement is as
  // long as what it replaces, so the bytes after it keep their place. A file no longer than the
  // head, such as a 3,000-byte document, ends up random throughout.
  std::string bytes = BytesMade(original, std::min<uint64_t>(size, kProfileBytes), 1);
  const std::string random = BytesMade(Made::kRandom, std::min(bytes.size(), kHeadBytes), 2);
  bytes.replace(0, random.size(), random);
  return ProfileOf(bytes.data(), bytes.size(), size);
}

// One activity and who did it.
struct Step {
  Activity activity;
  WriterIdentity writer;
  int document = -1;  // of an attack: the document it works on
};

// Signed 64-bit parameters take the callers' mix of int and uint32_t expressions without a
// narrowing error in the braces. The user is fixed at 1000; a test that needs another user fills
// in a WriterIdentity itself.
WriterIdentity Writer(int64_t pid, int64_t parent, int64_t session, const char* executable) {
  return WriterIdentity{static_cast<uint32_t>(pid), static_cast<uint32_t>(parent),
                        static_cast<uint32_t>(session), 1000, executable};
}

// Builds a workload's stream, one second a step unless told.
class Stream {
 public:
  // The writer, the interval and the document stay set for the steps that follow until changed. A
  // later call that names no writer therefore continues as the previous one, which the attacks and
  // workloads use for their second and later activities.
  Stream& By(WriterIdentity writer) {
    current = std::move(writer);
    return *this;
  }
  Stream& Every(int64_t interval) {
    step = interval;
    return *this;
  }
  Stream& On(int document) {
    documentOn = document;
    return *this;
  }
  Stream& Rewrite(const std::string& path, ContentProfile before, ContentProfile after) {
    return Add(Activity::Kind::kRewritten, path, {}, before, after);
  }
  Stream& Create(const std::string& path, ContentProfile after) {
    return Add(Activity::Kind::kCreated, path, {}, {}, after);
  }
  Stream& Delete(const std::string& path, ContentProfile before) {
    return Add(Activity::Kind::kDeleted, path, {}, before, {});
  }
  Stream& Rename(const std::string& from, const std::string& to) {
    return Add(Activity::Kind::kRenamed, from, to, {}, {});
  }
  // In ascending time, since each step is stamped later than the one before; tests replay them in
  // this order.
  std::vector<Step> steps;

 private:
  Stream& Add(Activity::Kind kind, const std::string& path, const std::string& other,
              ContentProfile before, ContentProfile after) {
    // The clock moves before the step is stamped, so an interval set just before a step already
    // applies to it, and the first step lies one interval after the starting time.
    time += step;
    steps.push_back({Activity{kind, time, path, other, before, after}, current, documentOn});
    return *this;
  }
  WriterIdentity current;
  int64_t time = 1700000000 * kSecond;
  int64_t step = kSecond;
  int documentOn = -1;
};

// The 3,000-document folder: 30 folders of mixed documents.
struct Document {
  std::string path;
  Made made;
  uint64_t size;
};
// Maps an index to a fixed document. Kinds repeat every five and sizes every seven, so a run of
// documents mixes them: index 1234 is a PNG of 3000 + 2 * 37000 = 77,000 bytes in folder d12. The
// two tables must keep the same order, or a name would not match its content.
Document DocumentAt(int index) {
  static const Made kKinds[] = {Made::kPdf, Made::kZip, Made::kJpeg, Made::kText, Made::kPng};
  const Made made = kKinds[index % 5];
  static const char* kNames[] = {".pdf", ".docx", ".jpg", ".txt", ".png"};
  return {"/home/u/docs/d" + std::to_string(index / 100) + "/file" + std::to_string(index) +
              kNames[index % 5],
          made, 3000 + static_cast<uint64_t>(index % 7) * 37000};
}
// The seed is the path's length, so the same document has the same content each time it is asked
// for: what an attack passes as the state before a change stays consistent between its steps.
ContentProfile Original(const Document& document) {
  return Profile(document.made, document.size, static_cast<int64_t>(document.path.size()));
}
ContentProfile Encrypted(uint64_t size) { return Profile(Made::kRandom, size, 3); }

// The user's login shell, the leader of its session, and pid 1.
constexpr uint32_t kShell = 500, kSession = 500, kInit = 1;

// One way of attacking a folder, written as the activity it causes per document. The expected
// processes to stop are the writers seen up to the suspicion, plus `spawner` when it is set.
struct Attack {
  const char* name;
  // Adds what the attack does to `document`, its `index`-th.
  std::function<void(Stream&, const Document& document, uint32_t index)> onDocument;
  uint32_t spawner;  // the parent that spawns the processes that act, stopped too; 0: none
};

TEST(Detector, SuspectsEveryAttackStyleWithinFiveFiles) {
  // Its parent is the login shell, which leads the session and so ties nothing: the processes to
  // stop must be 900 alone.
  const WriterIdentity encryptor = Writer(900, kShell, kSession, "/tmp/.x/enc");
  const Attack attacks[] = {
      {"in place",
       [&](Stream& s, const Document& d, uint32_t) {
         s.By(encryptor).Rewrite(d.path, Original(d), Encrypted(d.size));
       },
       0},
      {"a copy, then an unlink",
       [&](Stream& s, const Document& d, uint32_t) {
         s.By(encryptor)
             .Create(d.path + ".enc", Encrypted(d.size + 528))
             .Delete(d.path, Original(d));
       },
       0},
      {"a rename, then the encryption",
       [&](Stream& s, const Document& d, uint32_t) {
         // The later rewrite must be given the new path, as the file no longer exists under the
         // old one. Its profile before is still the original's, so the loss of the kind stays
         // visible across the rename.
         s.By(encryptor).Rename(d.path, d.path + ".locked");
         s.Rewrite(d.path + ".locked", Original(d), Encrypted(d.size));
       },
       0},
      {"the encryption, then a rename",
       [&](Stream& s, const Document& d, uint32_t) {
         s.By(encryptor).Rewrite(d.path, Original(d), Encrypted(d.size));
         s.Rename(d.path, d.path + ".locked");
       },
       0},
      {"a fork per file",
       [&](Stream& s, const Document& d, uint32_t i) {
         // Each document gets a fresh process id under parent 900. No process changes more than
         // one file, so only a score for the group can reach the threshold. Process 900 does
         // nothing itself, yet must be among those to stop.
         s.By(Writer(1000 + i, 900, kSession, "/tmp/.x/enc"))
             .Rewrite(d.path, Original(d), Encrypted(d.size));
       },
       900},
      {"an exec per file, from find",
       [&](Stream& s, const Document& d, uint32_t i) {
         // As with the forks, but the tie runs through a parent that is a program of its own, and
         // each file goes by a creation and a deletion that have to be paired.
         s.By(Writer(1000 + i, 800, kSession, "/usr/bin/openssl"))
             .Create(d.path + ".aes", Encrypted(d.size + 16))
             .Delete(d.path, Original(d));
       },
       800},
      {"several executables run by one script",
       [&](Stream& s, const Document& d, uint32_t i) {
         // Two ids per document keep the writers distinct: document 3 is encrypted by 1006 and
         // removed by 1007. The copy and the deletion it belongs to come from different
         // executables, so they can be paired only if parent 700 puts both in one group.
         s.By(Writer(1000 + 2 * i, 700, kSession, "/usr/bin/openssl"))
             .Create(d.path + ".x", Encrypted(d.size + 32));
         s.By(Writer(1001 + 2 * i, 700, kSession, "/usr/bin/rm")).Delete(d.path, Original(d));
       },
       700},
      // Its parent ran it and nothing else that acted (a script, a test, a
      // build): the parent goes on.
      {"in place, run by a program that ran nothing else",
       [&](Stream& s, const Document& d, uint32_t) {
         // Parent 600 is not a session leader, but 901 is the only child seen to act. With
         // `spawner` at 0 the test requires that 600 is not named.
         s.By(Writer(901, 600, kSession, "/tmp/.x/enc"))
             .Rewrite(d.path, Original(d), Encrypted(d.size));
       },
       0},
      {"slowly, a file a minute",
       [&](Stream& s, const Document& d, uint32_t) {
         // The interval is set again for each document, to the same value. Five files then span
         // four minutes between the first and the last, well inside the default window of an hour.
         s.By(encryptor).Every(60 * kSecond).Rewrite(d.path, Original(d), Encrypted(d.size));
       },
       0},
      {"only the first 4 KiB of each file",
       [&](Stream& s, const Document& d, uint32_t) {
         s.By(encryptor).Rewrite(d.path, Original(d), HeadEncrypted(d.made, d.size));
       },
       0},
  };
  for (const Attack& attack : attacks) {
    // The starting point shifts which kinds and sizes come first, because the limit of five files
    // has to hold for small and large documents and for formats that are already close to random
    // before the attack.
    for (const int start : {0, 3, 250, 1234}) {  // each document kind first
      SCOPED_TRACE(std::string(attack.name) + ", from document " + std::to_string(start));
      Stream stream;
      // Twenty documents leave room beyond the limit, so a detector that is merely late fails on
      // the count of documents and not by running out of steps.
      for (int i = 0; i < 20; ++i) {
        attack.onDocument(stream.On(i), DocumentAt(start + i), static_cast<uint32_t>(i));
      }
      // Groups outlive a stream and process ids recur between attacks, so each run needs a
      // detector of its own.
      Detector detector{DetectorSettings{}};
      std::optional<Suspicion> suspicion;
      int documents = 0;
      std::set<uint32_t> acted;  // and the spawner; never the login shell
      if (attack.spawner != 0) {
        acted.insert(attack.spawner);
      }
      for (const Step& step : stream.steps) {
        // Counts the documents begun, not the steps: for an attack of two steps per file, a
        // suspicion at either step of the fifth document still gives 5.
        documents = step.document + 1;
        acted.insert(step.writer.processId);
        suspicion = detector.Observe(step.activity, step.writer);
        if (suspicion) {
          break;
        }
      }
      // An assertion and not an expectation, because the checks below read through the optional.
      ASSERT_TRUE(suspicion.has_value());
      EXPECT_LE(documents, 5);
      EXPECT_FALSE(suspicion->followUp);
      // A set iterates in ascending order, the order in which a suspicion lists its processes. The
      // comparison is exact, so a process too many fails as surely as one too few.
      EXPECT_EQ(suspicion->processIds, std::vector<uint32_t>(acted.begin(), acted.end()));
      EXPECT_GE(suspicion->signals.score, suspicion->signals.threshold);
      // For a copy then an unlink the first step is the creation of the copy, so the time must
      // reach back to it and not start at the deletion that revealed the pair.
      EXPECT_EQ(suspicion->firstTime, stream.steps.front().activity.time);
      EXPECT_EQ(suspicion->user, 1000u);
      EXPECT_EQ(suspicion->files.front(), stream.steps.front().activity.path);
    }
  }
}

struct Workload {
  const char* name;
  std::function<void(Stream&)> play;
};

std::string Numbered(const char* prefix, int index, const char* suffix) {
  return prefix + std::to_string(index) + suffix;
}

TEST(Detector, NeverSuspectsABenignWorkload) {
  const Workload workloads[] = {
      {"building a C++ project twice",
       [](Stream& s) {
         // The assemblers, compilers and linkers below are children of this process, so the whole
         // build is scored as one group. Both rounds take about 1,800 steps of a second, so the
         // first still counts while the second rewrites its output.
         const WriterIdentity make = Writer(600, kShell, kSession, "/usr/bin/make");
         for (int round = 0; round < 2; ++round) {
           for (int i = 0; i < 300; ++i) {
             const std::string object =
                 Numbered("/home/u/p/build/m", i % 20, "/") + Numbered("unit", i, ".o");
             const auto as = Writer(static_cast<uint32_t>(2000 + round * 1000 + i), 600, kSession,
                                    "/usr/bin/x86_64-linux-gnu-as");
             if (round == 0) {
               s.By(as).Create(object, Profile(Made::kElf, 40000));
             } else {
               s.By(as).Rewrite(object, Profile(Made::kElf, 40000), Profile(Made::kElf, 41000, 1));
             }
             // Gives 300 renames a round that end in the same suffix. The content is text
             // throughout, and renames without any content turning random must not reach the
             // threshold.
             s.By(Writer(static_cast<uint32_t>(4000 + round * 1000 + i), 600, kSession,
                         "/usr/bin/x86_64-linux-gnu-g++"))
                 .Create(object + ".d.tmp", Profile(Made::kText, 900))
                 .Rename(object + ".d.tmp", object + ".d");
           }
           const auto ld =
               Writer(static_cast<uint32_t>(5900 + round), 600, kSession, "/usr/bin/ld");
           if (round == 1) {
             s.By(ld).Delete("/home/u/p/build/app", Profile(Made::kElf, 3000000));
           }
           s.By(ld).Create("/home/u/p/build/app", Profile(Made::kElf, 3000000, 1));
           s.By(make)
               .Rewrite("/home/u/p/build/.ninja_deps", Profile(Made::kBinary, 90000),
                        Profile(Made::kBinary, 95000, 1))
               .Rewrite("/home/u/p/build/pch.gch", Profile(Made::kBinary, 9000000),
                        Profile(Made::kBinary, 9000000, 1));
         }
       }},
      {"git clone, then a checkout of another branch",
       [](Stream& s) {
         s.By(Writer(610, kShell, kSession, "/usr/bin/git"));
         s.Create("/home/u/r/.git/objects/pack/pack-1.pack", Profile(Made::kRandom, 80000000));
         s.Create("/home/u/r/.git/objects/pack/pack-1.idx", Profile(Made::kRandom, 900000));
         for (int i = 0; i < 2000; ++i) {
           s.Create(Numbered("/home/u/r/src", i % 50, "/") + Numbered("f", i, ".cpp"),
                    Profile(Made::kText, 5000 + static_cast<uint64_t>(i)));
         }
         s.Rewrite("/home/u/r/.git/index", ProfileOf(nullptr, 0, 0),
                   Profile(Made::kBinary, 200000));
         // Another process, but the same executable, user and session, so it shares the clone's
         // group. Clone and checkout last about 3,340 seconds together, less than the window, so
         // their activity adds up.
         s.By(Writer(611, kShell, kSession, "/usr/bin/git"));
         // Each of 667 files is deleted and then created at the same path, text both times. That
         // is many files changed, with none losing its kind.
         for (int i = 0; i < 2000; i += 3) {
           const std::string path =
               Numbered("/home/u/r/src", i % 50, "/") + Numbered("f", i, ".cpp");
           s.Delete(path, Profile(Made::kText, 5000 + static_cast<uint64_t>(i)));
           s.Create(path, Profile(Made::kText, 5100 + static_cast<uint64_t>(i), 1));
         }
         s.Create("/home/u/r/assets/logo.png", Profile(Made::kPng, 40000));
         s.Create("/home/u/r/.git/index.lock", Profile(Made::kBinary, 200000, 1))
             .Rename("/home/u/r/.git/index.lock", "/home/u/r/.git/index");
       }},
      {"tar x, then tar cz, of a large tree",
       [](Stream& s) {
         s.By(Writer(620, kShell, kSession, "/usr/bin/tar"));
         static const Made kMade[] = {Made::kText, Made::kElf, Made::kPng, Made::kRandom,
                                      Made::kZip};
         for (int i = 0; i < 5000; ++i) {
           s.Create(Numbered("/home/u/t/d", i % 100, "/") + Numbered("f", i, ""),
                    Profile(kMade[i % 5], 1000 + static_cast<uint64_t>(i % 50) * 1300));
         }
         // This belongs to another group than tar, being a different executable with a different
         // parent. Its 99 rewrites all hit one archive, which counts as a single distinct file.
         s.By(Writer(622, 621, kSession, "/usr/bin/gzip"))
             .Create("/home/u/t.tar.gz", Profile(Made::kGzip, 4096));
         for (int i = 1; i < 100; ++i) {
           s.Rewrite("/home/u/t.tar.gz", Profile(Made::kGzip, 4096 * static_cast<uint64_t>(i)),
                     Profile(Made::kGzip, 4096 * static_cast<uint64_t>(i + 1)));
         }
       }},
      {"gzip of logs, after a rotation",
       [](Stream& s) {
         // Leads its own session under pid 1, so nothing ties it to the gzip run below, and its
         // 300 renames to one suffix are scored apart from the deletions.
         s.By(Writer(630, 1, 630, "/usr/sbin/logrotate"));
         for (int i = 0; i < 300; ++i) {
           s.Rename(Numbered("/var/log/app/s", i, ".log.1"),
                    Numbered("/var/log/app/s", i, ".log.2"));
         }
         s.By(Writer(631, kShell, kSession, "/usr/bin/gzip"));
         for (int i = 0; i < 300; ++i) {
           // Every third log is small, which makes 100 of the 300. Each of those becomes a
           // 250-byte copy of another kind, but a gzip file is a recognised kind, so a replaced
           // log has not turned into unrecognised random bytes.
           const uint64_t size = i % 3 == 0 ? 2000 : 400000;  // small ones pair with their copy
           const std::string log = Numbered("/var/log/app/s", i, ".log");
           s.Create(log + ".gz", Profile(Made::kGzip, size / 8))
               .Delete(log, Profile(Made::kText, size));
         }
       }},
      {"rsync of photos, then again after some were edited",
       [](Stream& s) {
         const WriterIdentity receiver = Writer(641, 640, kSession, "/usr/bin/rsync");
         s.By(receiver);
         for (int round = 0; round < 2; ++round) {
           for (int i = 0; i < (round == 0 ? 1000 : 100); ++i) {
             const std::string folder = Numbered("/home/u/photos/", i % 20, "/");
             const std::string name = Numbered("IMG_", i, ".jpg");
             s.Create(folder + "." + name + ".Xa81Q", Profile(Made::kJpeg, 3000000, round))
                 .Rename(folder + "." + name + ".Xa81Q", folder + name);
           }
         }
       }},
      {"dpkg -x twice over itself",
       [](Stream& s) {
         static const Made kMade[] = {Made::kElf, Made::kText, Made::kGzip, Made::kPng,
                                      Made::kRandom};
         // The two runs have different processes and parents but share a group through the
         // executable and session. In the second, every fifth file is random before as well as
         // after: replacing high-entropy content with the same content must not look like
         // encryption.
         for (int round = 0; round < 2; ++round) {
           const auto tar = Writer(static_cast<uint32_t>(651 + round * 10), 650 + round * 10,
                                   kSession, "/usr/bin/tar");
           s.By(tar);
           for (int i = 0; i < 800; ++i) {
             const std::string path =
                 Numbered("/home/u/x/usr/share/d", i % 40, "/") + Numbered("f", i, "");
             const ContentProfile content = Profile(kMade[i % 5], 20000 + static_cast<uint64_t>(i));
             if (round == 1) {
               s.Delete(path, content);
             }
             s.Create(path, content);
           }
         }
       }},
      {"an office document saved a hundred times, two more in place",
       [](Stream& s) {
         // The parent leads the session, so it ties nothing. ZIP content is close to random on
         // both sides of a save, but it stays a recognised kind.
         s.By(Writer(660, 659, 659, "/usr/lib/libreoffice/program/soffice.bin"));
         for (int i = 0; i < 100; ++i) {
           s.Create(Numbered("/home/u/docs/lu", i, ".tmp"), Profile(Made::kZip, 200000, i))
               .Rename(Numbered("/home/u/docs/lu", i, ".tmp"), "/home/u/docs/report.odt")
               .Rewrite("/home/u/docs/.~lock.report.odt#", Profile(Made::kText, 90),
                        Profile(Made::kText, 90, 1));
           // Alternates between two files, so a hundred rewrites come to two distinct files:
           // saving often must not score like changing many files.
           s.Rewrite(Numbered("/home/u/docs/plan", i % 2, ".docx"), Profile(Made::kZip, 50000, i),
                     Profile(Made::kZip, 51000, i + 1));
         }
       }},
      {"an SQLite database taking 10,000 transactions",
       [](Stream& s) {
         // Three steps a transaction make 30,000 seconds, more than eight windows, so records keep
         // expiring while new ones arrive. The journal's deletion follows its own creation, and
         // the database stays SQLite throughout.
         s.By(Writer(670, kShell, kSession, "/usr/bin/python3"));
         for (int i = 0; i < 10000; ++i) {
           s.Create("/home/u/db/app.db-journal", Profile(Made::kBinary, 8192))
               .Rewrite("/home/u/db/app.db", Profile(Made::kSqlite, 4000000, i),
                        Profile(Made::kSqlite, 4000000, i + 1))
               .Delete("/home/u/db/app.db-journal", Profile(Made::kBinary, 8192));
         }
       }},
      {"cp -r of a media folder",
       [](Stream& s) {
         // Only creations, a quarter of them of unrecognised random content. With no earlier
         // content replaced, they must not count as files turned random.
         s.By(Writer(680, kShell, kSession, "/usr/bin/cp"));
         static const Made kMade[] = {Made::kJpeg, Made::kRandom, Made::kPng, Made::kGzip};
         for (int i = 0; i < 2000; ++i) {
           s.Create(Numbered("/home/u/media2/a", i % 40, "/") + Numbered("m", i, ".x"),
                    Profile(kMade[i % 4], 5000000));
         }
       }},
  };
  for (const Workload& workload : workloads) {
    SCOPED_TRACE(workload.name);
    Stream stream;
    workload.play(stream);
    Detector detector{DetectorSettings{}};
    double highest = 0;
    for (const Step& step : stream.steps) {
      const std::optional<Suspicion> suspicion = detector.Observe(step.activity, step.writer);
      // A failure returns from the test, so the workloads after it are not played. The message
      // reads the suspicion only when the assertion fails, that is, when there is one.
      ASSERT_FALSE(suspicion.has_value())
          << "score " << suspicion->signals.score << " at " << step.activity.path;
      // Read after each step, because a score can fall again as records leave the window and the
      // final value could hide a peak.
      highest = std::max(highest, detector.SignalsOf(step.writer.processId).score);
    }
    // Far below, not just below: a slightly different run must not trip it.
    EXPECT_LT(highest, 0.8);
  }
}

// Groups too wide stop the user's shell and editor with the attacker; too
// narrow, and an attacker splits itself into processes that each stay low.
TEST(Detector, GroupsProcessesThatActAsOne) {
  // `first` acts before `second`, so both orders of a parent and its child are covered. The cases
  // whose process id equals kSession stand for a session leader, which must stay apart even from
  // its own executable run as a child.
  const struct {
    const char* name;
    WriterIdentity first, second;
    bool together;
  } cases[] = {
      {"one executable forked per file", Writer(10, 9, kSession, "/a"),
       Writer(11, 9, kSession, "/a"), true},
      {"one executable, other parents, one session", Writer(10, 8, kSession, "/a"),
       Writer(11, 9, kSession, "/a"), true},
      {"one executable in two sessions", Writer(10, 8, kSession, "/a"), Writer(11, 9, 77, "/a"),
       false},
      {"one executable of two users", Writer(10, 8, kSession, "/a"),
       WriterIdentity{11, 9, kSession, 1001, "/a"}, false},
      {"several executables run by one script", Writer(10, 9, kSession, "/a"),
       Writer(11, 9, kSession, "/b"), true},
      {"a parent and its child", Writer(9, kShell, kSession, "/bin/sh"),
       Writer(10, 9, kSession, "/b"), true},
      {"a child, then its parent", Writer(10, 9, kSession, "/b"),
       Writer(9, kShell, kSession, "/bin/sh"), true},
      {"two programs run from the login shell", Writer(10, kShell, kSession, "/usr/bin/vim"),
       Writer(11, kShell, kSession, "/tmp/.x/enc"), false},
      {"the login shell and a script of the same shell", Writer(kShell, 400, kSession, "/bin/bash"),
       Writer(11, kShell, kSession, "/bin/bash"), false},
      {"the login shell and a program it runs", Writer(kShell, 400, kSession, "/bin/bash"),
       Writer(11, kShell, kSession, "/b"), false},
      {"two daemons under pid 1", Writer(10, kInit, 10, "/a"), Writer(11, kInit, 11, "/b"), false},
      {"two children of pid 1 in one session", Writer(10, kInit, kSession, "/a"),
       Writer(11, kInit, kSession, "/b"), false},
      {"a child that left its parent's session", Writer(10, 9, kSession, "/a"),
       Writer(11, 9, 11, "/b"), false},
  };
  for (const auto& test : cases) {
    Detector detector{DetectorSettings{}};
    // The content does not change at all, so the rewrites add nothing but a distinct file each.
    // The number of files then shows the grouping: 2 when the processes share a group, 1 when each
    // has its own.
    const ContentProfile text = Profile(Made::kText, 5000);
    detector.Observe({Activity::Kind::kRewritten, 1, "/h/one", {}, text, text}, test.first);
    detector.Observe({Activity::Kind::kRewritten, 2, "/h/two", {}, text, text}, test.second);
    const uint64_t both = test.together ? 2 : 1;
    EXPECT_EQ(detector.SignalsOf(test.first.processId).filesRewritten, both) << test.name;
    EXPECT_EQ(detector.SignalsOf(test.second.processId).filesRewritten, both) << test.name;
  }
}

// A process the group gains after it was suspected must be stopped too, and
// a released group must start from nothing rather than trip at once again.
TEST(Detector, ReportsLateMembersAndForgetsAReleasedGroup) {
  Detector detector{DetectorSettings{}};
  Stream stream;
  // Twelve processes with one file each, tied by parent 900. The test uses them in turn: the first
  // six lead to the suspicions, the seventh file goes to a process already reported, and the last
  // five are left for the time after the release.
  for (uint32_t i = 0; i < 12; ++i) {
    const Document d = DocumentAt(static_cast<int>(i));
    stream.By(Writer(1000 + i, 900, kSession, "/tmp/.x/enc"))
        .Rewrite(d.path, Original(d), Encrypted(d.size));
  }
  std::vector<Suspicion> suspicions;
  for (size_t at = 0; at < 6; ++at) {
    if (auto suspicion = detector.Observe(stream.steps[at].activity, stream.steps[at].writer)) {
      suspicions.push_back(*suspicion);
    }
  }
  ASSERT_EQ(suspicions.size(), 3u);  // at the fourth file, then the fifth and sixth
  EXPECT_FALSE(suspicions[0].followUp);
  EXPECT_EQ(suspicions[0].processIds, (std::vector<uint32_t>{900, 1000, 1001, 1002, 1003}));
  EXPECT_TRUE(suspicions[1].followUp);
  EXPECT_EQ(suspicions[1].processIds, std::vector<uint32_t>{1004});
  EXPECT_EQ(suspicions[2].processIds, std::vector<uint32_t>{1005});
  // The same process again is stopped already.
  EXPECT_FALSE(detector.Observe(stream.steps[6].activity, stream.steps[5].writer).has_value());

  // Any member's id names the whole group: 1002 is released, and 1005 is then read as zero.
  detector.Forget(1002);
  const SignalValues released = detector.SignalsOf(1005);
  EXPECT_EQ(released.filesRewritten, 0u);
  EXPECT_EQ(released.score, 0);
  int files = 0;
  std::optional<Suspicion> again;
  // The increments run before `!again` is tested, so `files` includes the one that trips. Files 7
  // to 10 make 4, the same number the group needed the first time, which shows that nothing was
  // carried over.
  for (size_t at = 7; at < stream.steps.size() && !again; ++at, ++files) {
    again = detector.Observe(stream.steps[at].activity, stream.steps[at].writer);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->followUp);
  EXPECT_EQ(files, 4);
}

// What `incidents --json` shows: each signal must carry its own count, and
// an activity older than the window must count no more.
TEST(Detector, SignalsCarryEachValueAndTheThreshold) {
  DetectorSettings settings;
  settings.threshold = 100;  // never reached: the values are read as they grow
  Detector detector(settings);
  const WriterIdentity writer = Writer(20, 19, kSession, "/a");
  const ContentProfile text = Profile(Made::kText, 9000), pdf = Profile(Made::kPdf, 9000);
  const ContentProfile random = Encrypted(9000);
  const ContentProfile partial = HeadEncrypted(Made::kText, 60000);
  const int64_t t = 1700000000 * kSecond;
  // The steps are one nanosecond apart, so that the end of this test can put the edge of the
  // window between two of them. They share one writer and therefore one group.
  const Activity stream[] = {
      {Activity::Kind::kRewritten, t, "/h/a/one.txt", {}, text, random},  // randomised, kind lost
      {Activity::Kind::kRewritten, t + 1, "/h/a/one.txt", {}, random, random},  // the same file
      {Activity::Kind::kRewritten, t + 2, "/h/a/two.txt", {}, text, Profile(Made::kText, 9100, 1)},
      {Activity::Kind::kRewritten, t + 3, "/h/b/three.pdf", {}, pdf, Profile(Made::kBinary, 9000)},
      {Activity::Kind::kRewritten,
       t + 4,
       "/h/b/four.txt",
       {},
       Profile(Made::kText, 60000),
       partial},
      {Activity::Kind::kRenamed, t + 5, "/h/a/one.txt", "/h/a/one.txt.locked", {}, {}},
      {Activity::Kind::kRenamed, t + 6, "/h/b/three.pdf", "/h/c/three.pdf.locked", {}, {}},
      {Activity::Kind::kRenamed, t + 7, "/h/b/five.jpg", "/h/b/five.jpeg", {}, {}},
      {Activity::Kind::kCreated, t + 8, "/h/b/six.pdf.x", {}, {}, Encrypted(70000)},
      {Activity::Kind::kDeleted, t + 9, "/h/b/six.pdf", {}, Profile(Made::kPdf, 69000), {}},
      {Activity::Kind::kCreated, t + 10, "/h/b/seven.gz", {}, {}, Profile(Made::kGzip, 100)},
      {Activity::Kind::kDeleted, t + 11, "/h/b/seven", {}, Profile(Made::kText, 3000), {}},
  };
  for (const Activity& activity : stream) {
    EXPECT_FALSE(detector.Observe(activity, writer).has_value());
  }
  const SignalValues values = detector.SignalsOf(20);
  EXPECT_EQ(values.filesRewritten, 6u);  // one, two, three, four, six, seven
  EXPECT_EQ(values.randomised, 3u);      // one, four, six
  EXPECT_EQ(values.kindLost, 4u);        // one, three, four, six
  // Two of the three renames end in the same new suffix; the one to .jpeg does not add to it.
  EXPECT_EQ(values.renamedToSuffix, 2u);
  EXPECT_EQ(values.suffix, "locked");
  EXPECT_EQ(values.replacedByCopy, 2u);  // six, and seven by another kind
  // Folders a, b and c, the last touched only as the target of a rename.
  EXPECT_EQ(values.folders, 3u);
  EXPECT_EQ(values.threshold, 100);
  EXPECT_GT(values.score, 1);
  // Process 21 never acted, so its signals are zero, but the threshold is still filled in.
  EXPECT_EQ(detector.SignalsOf(21).threshold, 100);
  EXPECT_EQ(detector.SignalsOf(21).score, 0);

  // An hour later the first activities have left the window.
  const int64_t later = t + 3600 * kSecond + 3;
  // Taking this activity moves the window's start to t + 3. The steps at t, t + 1 and t + 2 are
  // dropped, while the PDF's rewrite, exactly one window old, still counts. Left are three, four,
  // six and seven, and two comes back through this rewrite: five files.
  detector.Observe({Activity::Kind::kRewritten, later, "/h/a/two.txt", {}, text, text}, writer);
  const SignalValues after = detector.SignalsOf(20);
  EXPECT_EQ(after.filesRewritten, 5u);  // one, and two's first rewrite, went
  // Four and six remain; three lost its kind but did not turn random, so it appears only in the
  // next count.
  EXPECT_EQ(after.randomised, 2u);
  EXPECT_EQ(after.kindLost, 3u);
}

}  // namespace

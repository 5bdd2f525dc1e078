// vorn-host: the reference host of the backup module. It loads the module,
// drives it through its table of operations as a host product does, and lets
// people back files up, list the backups and restore them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/tarnel/file.h"
#include "host/tarnel/path.h"
#include "host/tarnel/sha256.h"
#include "tools/vorn-host/log_names.h"
#include "tools/vorn-host/log_sink.h"
#include "tools/vorn-host/module_session.h"

namespace {

using namespace Vorn::HostTool;

constexpr int kExitOk = 0;
constexpr int kExitEventFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: vorn-host [--module PATH] [--store DIR] [--settings FILE] [--log text|json]\n"
    "                 COMMAND ...\n"
    "\n"
    "commands:\n"
    "  backup [--pid N] FILE...   back the files up (one event 403 each)\n"
    "  list [--json]              list the backups, oldest first (event 400)\n"
    "  restore DIGEST DIR         restore one backup into DIR (event 401)\n"
    "  restore-all DIR            restore every backup into DIR (event 402)\n"
    "\n"
    "options:\n"
    "  --module PATH    the module library (default: ../lib/libvorn_backup.so beside\n"
    "                   this program)\n"
    "  --store DIR      the product data directory; backups live in DIR/backup\n"
    "                   (default: $VORN_STORE, else $XDG_DATA_HOME/vorn, else\n"
    "                   ~/.local/share/vorn)\n"
    "  --settings FILE  a JSON object with max_backup_count, max_total_size,\n"
    "                   max_file_size, include_paths, exclude_paths,\n"
    "                   include_extensions, exclude_extensions\n"
    "  --log FORMAT     write every log entry to stderr, as text or as JSON lines\n"
    "\n"
    "exit status: 0 when every event succeeded, 1 when one failed, 2 for a usage\n"
    "or set-up error\n";

// Empty strings mean "not given": without modulePath, Run falls back to DefaultModulePath(), and
// without store it leaves the product directory alone. The command vector holds the command word
// first and then its arguments, untouched.
struct Options {
  std::string modulePath;
  std::string store;
  std::string settingsFile;
  LogFormat logFormat = LogFormat::kNone;
  std::vector<std::string> command;
};

// Returns the exit status so that a caller can report and leave in one statement. The full usage
// text follows the message, which suits mistakes on the command line; SetupError leaves it out,
// because there the command line itself was well formed.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "vorn-host: %s\n\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int SetupError(const std::string& message) {
  std::fprintf(stderr, "vorn-host: %s\n", message.c_str());
  return kExitUsage;
}

// Dots are resolved by text alone, without looking at links: with /work as the current directory,
// "a/../b" becomes "/work/b". When the current directory cannot be determined, the path comes back
// as it was given.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Why the event just delivered failed: the first entry it logged, which is the
// most specific one (the later ones only say that the event as a whole failed).
std::string ExplainFailure(const std::vector<CapturedEntry>& entries) {
  // The first entry of level 5 or above wins, so with levels 3, 5, 6 the second entry is
  // described. Entries below 5 are used only when nothing higher was logged, and then the first of
  // them is taken.
  for (const CapturedEntry& entry : entries) {
    if (entry.numbers.level >= 5) {
      return DescribeEntry(entry.numbers);
    }
  }
  return entries.empty() ? "the module gave no reason" : DescribeEntry(entries.front().numbers);
}

// The SHA-256 text of the file at `path`, or empty when it cannot be read.
std::string DigestOfFile(const std::string& path) {
  Tarnel::OS::File file;
  Tarnel::Hashes::SHA256 hash;
  if (!file.OpenRead(path.c_str()) || !hash.Init()) {
    return std::string();
  }
  // The file is hashed in pieces of 65536 bytes, so memory use does not grow with the size of the
  // file.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    uint32_t count = 0;
    if (!file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &count)) {
      return std::string();
    }
    // Only a read of zero bytes ends the loop. A read that fills just part of the buffer is hashed
    // for its count and the loop goes on.
    if (count == 0) {
      break;
    }
    hash.Update(buffer.data(), count);
  }
  return hash.Final() ? hash.GetHexDigest(false) : std::string();
}

// One element of the report's "body" array. The digest is kept as text and compared with ==
// against the result of DigestOfFile, so both sides must use the same letter case.
struct ListedBackup {
  std::string sha256;
  std::string name;
  std::string path;
  uint64_t size = 0;
};

// The backups of a list report, oldest first; false when the report is not
// one.
bool ParseReport(const std::string& json, std::vector<ListedBackup>& backups) {
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    // Cleared only after the text has parsed, so malformed JSON leaves the caller's vector as it
    // was. An element with a missing key or a wrong type throws later, and the elements before it
    // then stay in the vector although the result is false.
    backups.clear();
    // A report without a "body" counts as an empty list, not as an error.
    if (!document.contains("body")) {
      return true;
    }
    for (const nlohmann::json& element : document.at("body")) {
      backups.push_back(ListedBackup{element.at("SHA256").get<std::string>(),
                                     element.at("original_name").get<std::string>(),
                                     element.at("original_path").get<std::string>(),
                                     element.at("size").get<uint64_t>()});
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Asks the module for its list; false when the event failed.
bool FetchList(ModuleSession& session, std::string& json, std::vector<ListedBackup>& backups) {
  // Reports and log entries left from earlier events are dropped first, so that what is collected
  // below belongs to this event. The entries of the list event itself stay in place: RunList
  // explains a failure with them, while the other commands discard them before their own event.
  session.Host().TakeReports();
  TakeThreadEntries();
  if (!session.Deliver(MakeListEvent())) {
    return false;
  }
  const std::vector<HostObject::Report> reports = session.Host().TakeReports();
  if (reports.empty()) {
    return false;
  }
  json = reports.back().json;
  return ParseReport(json, backups);
}

// All arguments are read before the first event is delivered, so a usage error backs nothing up.
// One process id serves the whole command, whatever its position: in "a --pid 7 b" both files are
// reported as changed by process 7.
int RunBackup(ModuleSession& session, const std::vector<std::string>& arguments) {
  // Without --pid the change is attributed to the process that started this program, such as the
  // user's shell.
  uint32_t processId = static_cast<uint32_t>(getppid());
  std::vector<std::string> files;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--pid") {
      if (i + 1 == arguments.size()) {
        return UsageError("--pid needs a process id");
      }
      char* end = nullptr;
      const unsigned long long value = std::strtoull(arguments[i + 1].c_str(), &end, 10);
      // The end pointer catches trailing text such as "12x". An empty argument needs its own test,
      // because there the end pointer also rests on the terminating null. A number too large for
      // strtoull comes back as its maximum value and fails the range test.
      if (*end != '\0' || arguments[i + 1].empty() || value > 0xFFFFFFFFull) {
        return UsageError("--pid needs a process id from 0 to 4294967295");
      }
      processId = static_cast<uint32_t>(value);
      ++i;
    } else {
      files.push_back(arguments[i]);
    }
  }
  if (files.empty()) {
    return UsageError("backup needs at least one file");
  }
  int status = kExitOk;
  // The list is fetched again for each file, so a file earlier in the same command counts: of two
  // files with equal content, the second is shown as already held.
  for (const std::string& file : files) {
    const std::string path = Absolute(file);
    // What the store held before tells a new backup from content held already.
    std::string document;
    std::vector<ListedBackup> held;
    FetchList(session, document, held);
    // Drops what the list event logged; otherwise a failure of the backup could be explained with
    // an entry of the list.
    TakeThreadEntries();
    if (session.Deliver(MakeFileChangeEvent(path, processId))) {
      const std::string digest = DigestOfFile(path);
      const bool duplicate =
          std::any_of(held.begin(), held.end(),
                      [&digest](const ListedBackup& backup) { return backup.sha256 == digest; });
      std::printf("%s  %s  %s\n", duplicate ? "already held" : "backed up ",
                  digest.empty() ? "(digest unknown)" : digest.c_str(), path.c_str());
    } else {
      std::printf("not backed up  %s: %s\n", path.c_str(),
                  ExplainFailure(TakeThreadEntries()).c_str());
      // One failure does not stop the remaining files, and a later success does not reset the
      // status.
      status = kExitEventFailed;
    }
  }
  return status;
}

int RunList(ModuleSession& session, const std::vector<std::string>& arguments) {
  bool json = false;
  for (const std::string& argument : arguments) {
    if (argument != "--json") {
      return UsageError("list takes only --json, not " + argument);
    }
    json = true;
  }
  std::string document;
  std::vector<ListedBackup> backups;
  if (!FetchList(session, document, backups)) {
    std::fprintf(stderr, "vorn-host: the list could not be had: %s\n",
                 ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  // The module's own text is printed unchanged, but only after ParseReport has accepted it.
  if (json) {
    std::printf("%s\n", document.c_str());
    return kExitOk;
  }
  if (backups.empty()) {
    std::printf("no backups\n");
    return kExitOk;
  }
  std::printf("%-64s  %12s  %-24s  %s\n", "DIGEST", "SIZE", "NAME", "PATH");
  uint64_t total = 0;
  for (const ListedBackup& backup : backups) {
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters for the first column. The
    // casts match %llu on platforms where uint64_t is unsigned long.
    std::printf("%-64s  %12llu  %-24s  %s\n", backup.sha256.c_str(),
                static_cast<unsigned long long>(backup.size), backup.name.c_str(),
                backup.path.c_str());
    total += backup.size;
  }
  std::printf("%zu backup%s, %llu bytes\n", backups.size(), backups.size() == 1 ? "" : "s",
              static_cast<unsigned long long>(total));
  return kExitOk;
}

int RunRestore(ModuleSession& session, const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    return UsageError("restore needs a digest and a directory");
  }
  const std::string& digest = arguments[0];
  const std::string destination = Absolute(arguments[1]);
  std::string document;
  std::vector<ListedBackup> backups;
  // The list serves only to find the file name for the message below. The restore goes ahead even
  // when the list cannot be had, and the name is then shown as unknown.
  FetchList(session, document, backups);
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreOneEvent(digest, destination))) {
    std::printf("not restored  %s: %s\n", digest.c_str(),
                ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  std::string name = "(unknown name)";
  for (const ListedBackup& backup : backups) {
    if (backup.sha256 == digest) {
      name = backup.name;
      break;
    }
  }
  std::printf("restored  %s\n", (std::filesystem::path(destination) / name).string().c_str());
  return kExitOk;
}

int RunRestoreAll(ModuleSession& session, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    return UsageError("restore-all needs a directory");
  }
  const std::string destination = Absolute(arguments[0]);
  std::string document;
  std::vector<ListedBackup> backups;
  FetchList(session, document, backups);
  // Needed for the count below as well: the entries examined there must come from the restore
  // event alone.
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreAllEvent(destination))) {
    std::printf("restore-all failed: %s\n", ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  // A failed single restore logs one warning of its own (line 297) after the
  // reason; count those.
  size_t failures = 0;
  for (const CapturedEntry& entry : TakeThreadEntries()) {
    if (entry.numbers.fileId == 0xC642E257 && entry.numbers.line == 297) {
      ++failures;
    }
  }
  for (const ListedBackup& backup : backups) {
    const std::string target = (std::filesystem::path(destination) / backup.name).string();
    // A line is printed only when the file now in the destination hashes to the digest of the
    // backup, so it rests on the content found there and not on the module's answer.
    if (DigestOfFile(target) == backup.sha256) {
      std::printf("restored  %s\n", target.c_str());
    }
  }
  // The values are unsigned, so the comparison prevents a wrap to a huge number when there are
  // more failures than listed backups. Five backups with two failures give 3; none listed with two
  // failures give 0.
  const size_t restored = backups.size() >= failures ? backups.size() - failures : 0;
  std::printf("%zu of %zu backup%s restored into %s\n", restored, backups.size(),
              backups.size() == 1 ? "" : "s", destination.c_str());
  return failures == 0 ? kExitOk : kExitEventFailed;
}

// Expects at least one element in options.command, which main ensures. The handler is chosen
// before the session is created, so an unknown command is reported without loading the module.
int Run(const Options& options) {
  const std::string& command = options.command.front();
  const std::vector<std::string> arguments(options.command.begin() + 1, options.command.end());
  using Handler = int (*)(ModuleSession&, const std::vector<std::string>&);
  Handler handler = nullptr;
  if (command == "backup") {
    handler = RunBackup;
  } else if (command == "list") {
    handler = RunList;
  } else if (command == "restore") {
    handler = RunRestore;
  } else if (command == "restore-all") {
    handler = RunRestoreAll;
  } else {
    return UsageError("unknown command " + command);
  }

  ModuleSession session;
  if (!options.settingsFile.empty()) {
    std::ifstream stream(options.settingsFile);
    if (!stream) {
      return SetupError("cannot read the settings file " + options.settingsFile);
    }
    std::stringstream text;
    text << stream.rdbuf();
    std::string error;
    if (!LoadSettings(text.str(), session.Settings(), error)) {
      return SetupError(options.settingsFile + ": " + error);
    }
  }
  // Settings, product directory and log sink are all in place before Open, so the module starts
  // with them and what it logs while opening can be captured.
  if (!options.store.empty()) {
    Tarnel::OS::Path::SetProductDirectory(Absolute(options.store).c_str());
  }
  InstallLogSink(options.logFormat);
  std::string error;
  if (!session.Open(options.modulePath.empty() ? DefaultModulePath() : options.modulePath,
                    error)) {
    RemoveLogSink();
    return SetupError(error);
  }
  const int status = handler(session, arguments);
  // The sink is removed only after Close, so entries logged during shutdown still reach it.
  const bool closed = session.Close(error);
  RemoveLogSink();
  if (!closed) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    // A failed close turns a success into exit status 1, but a status the handler has already set
    // is kept.
    return status == kExitOk ? kExitEventFailed : status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    int i = 1;
    // Global options must come before the command. The first argument that is none of them ends
    // the loop, which leaves "--json" in "list --json" to RunList.
    for (; i < argc; ++i) {
      const std::string argument = argv[i];
      const bool takesValue = argument == "--module" || argument == "--store" ||
                              argument == "--settings" || argument == "--log";
      if (argument == "--help" || argument == "-h") {
        std::printf("%s", kUsage);
        return kExitOk;
      }
      if (!takesValue) {
        break;
      }
      if (i + 1 == argc) {
        return UsageError(argument + " needs a value");
      }
      // The next argument is taken as the value whatever it looks like, so "--store --help" names
      // a directory and prints no help.
      const std::string value = argv[++i];
      if (argument == "--module") {
        options.modulePath = value;
      } else if (argument == "--store") {
        options.store = value;
      } else if (argument == "--settings") {
        options.settingsFile = value;
      } else if (value == "text") {
        // Only --log is left at this point of the chain, so the remaining branches test its value
        // instead of the option name.
        options.logFormat = LogFormat::kText;
      } else if (value == "json") {
        options.logFormat = LogFormat::kJson;
      } else {
        return UsageError("--log takes text or json, not " + value);
      }
    }
    // A lone "-" is let through as a command word, and Run then rejects it as unknown.
    if (i < argc && argv[i][0] == '-' && std::strcmp(argv[i], "-") != 0) {
      return UsageError(std::string("unknown option ") + argv[i]);
    }
    options.command.assign(argv + i, argv + argc);
    if (options.command.empty()) {
      return UsageError("no command given");
    }
    return Run(options);
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "vorn-host: %s\n", fault.what());
    return kExitUsage;
  }
}

// vorn-host: the reference host of the backup module. It loads the module,
// drives it through its table of operations as a host product does, and lets
// people back files up, list the backups, restore them, and watch folders.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/paths.h"
#include "host/tarnel/path.h"
#include "tools/vorn-host/cli/parse.h"
#include "tools/vorn-host/cli/run_command.h"
#include "tools/vorn-host/cli/watch_console.h"
#include "tools/vorn-host/driver/log_sink.h"
#include "tools/vorn-host/driver/module_session.h"
#include "tools/vorn-host/operations/command.h"
#include "tools/vorn-host/operations/trust.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/store/chosen_limits.h"
#include "tools/vorn-host/store/kept_settings.h"
#include "tools/vorn-host/store/store_lock.h"
#include "tools/vorn-host/store/store_owner.h"
#include "tools/vorn-host/store/store_scan.h"
#include "tools/vorn-host/watch/watch.h"
#include "tools/vorn-host/watch/watch_command.h"

namespace {

using namespace Vorn::HostTool;

// The usage text; MODULE and UNTIL are filled in with the platform's words.
constexpr const char* kUsageTemplate =
    "usage: vorn-host [--module PATH] [--store DIR] [--settings FILE] [--allow-eviction]\n"
    "                 [--log text|json] [--lock-wait SECONDS] [--module-threads N]\n"
    "                 COMMAND ...\n"
    "\n"
    "commands:\n"
    "  backup [--pid N] FILE...      back the files up (one event 403 each)\n"
    "  list [--json]                 list the backups, oldest first, with their time and\n"
    "                                short id, which restore takes (event 400)\n"
    "  restore DIGEST DIR            restore one backup into DIR (event 401); DIGEST may\n"
    "                                be a unique beginning of 8 hex digits or more\n"
    "  restore --path ORIGINAL [--at TIME] DIR\n"
    "                                restore the file ORIGINAL as it was at TIME (default:\n"
    "                                its newest version)\n"
    "  restore --incident N DIR      restore each file incident N changed as it was just\n"
    "                                before its first suspicious change, into DIR at its\n"
    "                                original folder path\n"
    "  restore-all DIR               restore every backup into DIR (event 402)\n"
    "  restore-all --tree [--at TIME] DIR\n"
    "                                restore every file as it was at TIME (default: its\n"
    "                                newest version) into DIR at its original folder path\n"
    "  history [--json] PATH         list the versions of the file PATH with their writers\n"
    "  prune                         remove the versions that files gave up before the keep\n"
    "                                window (keep_window_hours, default 72): no restore to a\n"
    "                                time within it needs them\n"
    "  check [--json]                check every container of the store, changing nothing;\n"
    "                                exit 1 when one is damaged\n"
    "  incidents [--json]            list the writers a watch stopped; --json with the\n"
    "                                signals that tripped the detector and its threshold\n"
    "  release N                     continue the stopped processes of incident N (a false\n"
    "                                alarm); exit 1 when none is left to continue\n"
    "  kill N                        end the processes of incident N\n"
    "  watch [--threads N] DIR...    back up every file written below the folders\n"
    "                                UNTIL\n"
    "    --before-write              hold every change until the file is backed up\n"
    "                                (Linux 6.14+, root; falls back to after writes)\n"
    "    --strict                    with --before-write: exit 2 instead of falling back\n"
    "    --deny-on-failure           a change whose backup failed fails with EIO\n"
    "    --on-read                   the first read of a file in a round backs up too\n"
    "    --round SECONDS             start a new round this often (default 300; 0: after restores "
    "only)\n"
    "    --json                      an incident's alert as one JSON line\n"
    "    --no-detect                 never judge writers: no process is stopped\n"
    "\n"
    "options:\n"
    "  --module PATH    the module library (default: MODULE)\n"
    "  --store DIR      the product data directory; backups live in DIR/backup\n"
    "                   (default: $VORN_STORE, else $XDG_DATA_HOME/vorn, else\n"
    "                   ~/.local/share/vorn)\n"
    "  --settings FILE  a JSON object with max_backup_count, max_total_size,\n"
    "                   max_file_size, include_paths, exclude_paths,\n"
    "                   include_extensions, exclude_extensions, keep_window_hours,\n"
    "                   allowed_executables ([{\"path\": ..., \"sha256\": ...}], the\n"
    "                   programs a watch never stops) and builtin_allowed (true: the\n"
    "                   package managers and vorn-host too); backup and watch keep\n"
    "                   them with the store (DIR/settings.json) for later commands\n"
    "  --allow-eviction let the settings of this run, given or kept, evict backups\n"
    "                   the store holds (refused otherwise, with exit status 2)\n"
    "  --log FORMAT     write every log entry to stderr, as text or as JSON lines\n"
    "  --lock-wait SECONDS\n"
    "                   how long to wait for another vorn-host's command on the store\n"
    "                   to end before giving up (default 10, at most 3600)\n"
    "  --module-threads N\n"
    "                   threads of its own the module may start to check the store\n"
    "                   when it loads and to copy large files (default: one per\n"
    "                   processor; 0: none, everything on the calling thread)\n"
    "\n"
    "TIME is 2026-12-31T15:04:05Z (UTC), 2026-12-31T15:04:05 (local time) or\n"
    "@SECONDS since 1970.\n"
    "\n"
    "While a watch runs on a store, the other commands on that store are carried\n"
    "out by the watch.\n"
    "\n"
    "exit status: 0 when every event succeeded, 1 when one failed, 2 for a usage\n"
    "or set-up error\n";

std::string Usage() {
  std::string usage = kUsageTemplate;
  const auto fill = [&usage](const std::string& placeholder, const char* words) {
    usage.replace(usage.find(placeholder), placeholder.size(), words);
  };
  fill("MODULE", DefaultModuleWhere());
  fill("UNTIL", WatchUntil());
  return usage;
}

struct Options {
  std::string modulePath;
  std::string store;
  std::string settingsFile;
  bool allowEviction = false;
  LogFormat logFormat = LogFormat::kNone;
  unsigned lockWaitSeconds = 10;
  unsigned moduleThreads = DefaultModuleThreads();
  std::vector<std::string> command;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "vorn-host: %s\n\n%s", message.c_str(), Usage().c_str());
  return kExitUsage;
}

int SetupError(const std::string& message) {
  std::fprintf(stderr, "vorn-host: %s\n", message.c_str());
  return kExitUsage;
}

int Emit(const Output& output, int status) {
  std::fputs(output.out.c_str(), stdout);
  std::fputs(output.err.c_str(), stderr);
  return status;
}

// The store's catalogue for a command: made where there is none by a command
// that writes, opened where there is one by a command that reads, and given a
// row for every container it names none of (after the module's load, which
// settles what the store holds). Null, after saying why, when there is
// none to be had: the command then works from the containers alone.
std::unique_ptr<Catalogue> OpenCatalogue(const std::string& store, bool writes) {
  if (!Catalogue::Available() || (!writes && !Catalogue::Exists(store))) {
    return nullptr;
  }
  auto catalogue = std::make_unique<Catalogue>();
  std::string aside;
  std::string error;
  if (!catalogue->Open(store, aside, error)) {
    std::fprintf(stderr, "vorn-host: note: %s; the store's history is not kept\n", error.c_str());
    return nullptr;
  }
  if (!aside.empty()) {
    std::fprintf(stderr,
                 "vorn-host: note: %s was no catalogue; it is kept as %s, and a new one is made "
                 "from what the store holds\n",
                 Catalogue::PathIn(store).c_str(), aside.c_str());
  }
  {
    // A command that only reads names, too, what the store holds that the
    // catalogue does not (a power loss took its rows, or containers were
    // brought in): the catalogue is the store's history, not a copy of it.
    size_t added = 0;
    if (!RecordContainers(*catalogue, Vorn::Backup::JoinPath(store, "backup"), added, error)) {
      std::fprintf(stderr,
                   "vorn-host: note: the catalogue could not learn what the store holds: %s\n",
                   error.c_str());
    } else if (added != 0 && catalogue->Created()) {
      std::fprintf(stderr,
                   "vorn-host: the catalogue of the store's history was made from the %zu "
                   "backup%s it holds\n",
                   added, added == 1 ? "" : "s");
    }
  }
  return catalogue;
}

// Loads the module and runs the command (or the watch) with it. `settings` is
// the complete settings document, checked already; `outgrown`, for a watch,
// says how its folders outgrow the store's limits.
int RunLocally(const Options& options, const std::string& settings, const std::string& store,
               const WatchOptions* watch, const Command& command, const std::string& outgrown) {
  ModuleSession session;
  std::string error;
  LoadSettings(settings, session.Settings(), error);
  StoreSettings parsed;
  std::set<uint32_t> named;
  ParseSettings(settings, parsed, named, error);
  GrantModuleThreads(session.Settings(), options.moduleThreads);
  InstallLogSink(options.logFormat);
  if (!session.Open(options.modulePath.empty() ? DefaultModulePath() : options.modulePath, error)) {
    RemoveLogSink();
    return SetupError(error);
  }
  int status = kExitOk;
  std::string summary;
  {
    const BackupRules rules(session.Settings());
    const std::unique_ptr<Catalogue> catalogue =
        OpenCatalogue(store, watch != nullptr || !TraitsOf(command.kind).readOnly);
    // One guard for every backup this process feeds the module, handed ones
    // included: it keeps the model of the store they all change.
    const std::unique_ptr<EvictionGuard> guard =
        catalogue == nullptr
            ? nullptr
            : std::make_unique<EvictionGuard>(rules.Limits(), *catalogue, parsed.KeepWindow());
    const CommandStore commandStore{Vorn::Backup::JoinPath(store, "backup"),
                                    rules.Limits(),
                                    &session,
                                    &rules,
                                    catalogue.get(),
                                    guard.get(),
                                    parsed.KeepWindow()};
    if (watch != nullptr) {
      WatchConsole console(store, watch->json);
      WatchSummary counts;
      // The writers the watch must never stop, and what it does to the others.
      WatchOptions judged = *watch;
      judged.attack.trust = TrustListOf(parsed);
      judged.attack.kill = parsed.killOnAttack;
      status = RunWatchCommand(
          session, judged,
          [&commandStore](const Command& handed, Output& output, RestoreObserver* observer) {
            return RunCommand(commandStore, handed, output, observer);
          },
          catalogue.get(), guard.get(), console, counts, error);
      if (status == kExitUsage && !error.empty()) {
        std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
      } else {
        summary = WatchConsole::SummaryText(counts);
      }
    } else {
      Output output;
      status = Emit(output, RunCommand(commandStore, command, output, nullptr));
    }
  }
  const bool closed = session.Close(error);
  RemoveLogSink();
  if (!summary.empty()) {
    if (!outgrown.empty()) {
      summary += "; " + outgrown;
    }
    std::printf("summary: %s\n", summary.c_str());
  }
  if (!outgrown.empty() && status == kExitOk) {
    status = kExitEventFailed;  // what is protected does not fit the store
  }
  if (!closed) {
    std::fprintf(stderr, "vorn-host: %s\n", error.c_str());
    return status == kExitOk ? kExitEventFailed : status;
  }
  return status;
}

// A store is there once it has its backup directory.
bool StoreExists(const std::string& store) {
  std::error_code error;
  return !store.empty() && std::filesystem::is_directory(FsPath(store + "/backup"), error);
}

// A read-only command on a store that is not there: what it would find in an
// empty store, said without creating one.
int NoStore(const std::string& store, const Command& command) {
  std::fprintf(stderr, "vorn-host: there is no store at %s\n", store.c_str());
  if (command.kind == CommandKind::kList) {
    std::printf("%s\n", command.json ? "{\"event_name\":\"list\"}" : "no backups");
    return kExitOk;
  }
  if (command.kind == CommandKind::kCheck) {
    return kExitOk;
  }
  if (command.kind == CommandKind::kIncidents) {
    std::printf("%s\n", command.json ? "{\"incidents\":[]}" : "no incidents");
    return kExitOk;
  }
  if (command.kind == CommandKind::kRelease || command.kind == CommandKind::kKill) {
    std::fprintf(stderr, "vorn-host: there is no incident %lld\n",
                 static_cast<long long>(command.incident));
    return kExitUsage;
  }
  return kExitEventFailed;
}

std::string Amount(uint64_t backups, uint64_t bytes) {
  return std::to_string(backups) + " backup" + (backups == 1 ? "" : "s") + " (" +
         std::to_string(bytes) + " bytes)";
}

// Decides the settings of this run, with the store's lock held: the ones kept
// with the store, or those given, which a command that writes then keeps. A
// command that only reads never changes them, and no load may drop backups
// the store holds unless --allow-eviction says so. kExitOk with `settings`
// filled, else the exit status after saying why.
int SettleSettings(const Options& options, const std::string& store, const StoreSettings& given,
                   bool chosen, const CommandTraits& traits, StoreSettings& settings) {
  const bool readOnly = traits.readOnly;
  std::string error;
  StoreSettings stored;
  const StoredSettings kept = ReadStoredSettings(store, stored, error);
  if (kept == StoredSettings::kBroken) {
    SetupError(error);
    return kExitUsage;
  }
  // Limits the host chose count as given: they are kept with the store.
  const bool givenNow = !options.settingsFile.empty() || chosen;
  settings = givenNow ? given : stored;
  if (kept == StoredSettings::kRead && givenNow && readOnly && given != stored) {
    SetupError(std::string(traits.name) + " only reads the store, so it keeps the settings of " +
               StoredSettingsPath(store) + "; change them with backup or watch");
    return kExitUsage;
  }
  // A load that would drop backups the store holds, whichever settings it
  // loads with: given ones, the defaults of a store that keeps none (made
  // before they were kept), or the kept ones, which may have changed since the
  // store was last loaded. So what the store holds is the measure, not the
  // settings kept with it. A check loads nothing; it tells what a load would
  // evict.
  if (traits.needsModule) {
    const std::string backupDirectory = Vorn::Backup::JoinPath(store, "backup");
    const Dropped dropped = DroppedFromStore(backupDirectory, settings.limits);
    if (dropped.backups != 0 && !options.allowEviction) {
      const std::string source = givenNow ? "of " + options.settingsFile
                                 : kept == StoredSettings::kRead
                                     ? "kept in " + StoredSettingsPath(store)
                                     : "by default (the store keeps none)";
      SetupError("refused: with the settings " + source + " the store would evict " +
                 Amount(dropped.backups, dropped.bytes) + " that it holds now in " +
                 backupDirectory + "; give --allow-eviction to let it, or raise the limits");
      return kExitUsage;
    }
    if (dropped.backups != 0) {
      std::fprintf(stderr, "vorn-host: evicting %s, as --allow-eviction allows\n",
                   Amount(dropped.backups, dropped.bytes).c_str());
    }
  }
  if (!readOnly && (kept != StoredSettings::kRead || settings != stored)) {
    if (!WriteStoredSettings(store, settings, error)) {
      SetupError(error);
      return kExitUsage;
    }
  }
  return kExitOk;
}

int Run(Options& options) {
  const std::vector<std::string>& words = options.command;
  const CommandTraits* traits = FindCommand(words.front());
  if (traits == nullptr) {
    return UsageError("unknown command " + words.front());
  }
  const bool isWatch = traits->kind == CommandKind::kWatch;
  WatchOptions watch;
  Command command;
  std::string error;
  if (isWatch) {
    if (!WatchAvailable(error)) {
      return SetupError(error);
    }
    if (!ParseWatch(words, watch, error)) {
      return UsageError(error);
    }
  } else {
    Output notes;
    if (!ParseCommand(words, command, notes, error)) {
      return UsageError(error);
    }
    std::fputs(notes.out.c_str(), stdout);  // what parsing changed, such as a link resolved
  }

  StoreSettings given;
  if (!options.settingsFile.empty()) {
    std::string text;
    bool missing = false;
    if (!ReadTextFile(options.settingsFile, text, missing, error)) {
      return SetupError("cannot read the settings file " + options.settingsFile);
    }
    std::set<uint32_t> named;
    if (!ParseSettings(text, given, named, error) || !CheckAllowedExecutables(given, error)) {
      return SetupError(options.settingsFile + ": " + error);
    }
  }

  // The store: the one named, else the core library's product directory (from
  // the environment). The module finds it there; everything of the host's is
  // handed the path itself. Going on after a failed choice would use the
  // store chosen before.
  if (!options.store.empty() &&
      !Tarnel::OS::Path::SetProductDirectory(Absolute(options.store).c_str())) {
    return SetupError("cannot choose the store " + options.store + ": out of memory");
  }
  const std::string store = Tarnel::OS::Path::GetProductDirectory();
  // Choosing the store creates nothing; a command that only reads leaves a
  // store that is not there alone.
  if (traits->readOnly && !StoreExists(store)) {
    return NoStore(store, command);
  }
  // Init makes what is missing of the store, private to this user.
  if (!Tarnel::OS::Path::Init(false)) {
    return SetupError("cannot create the store " + store);
  }
  // Before the lock: whoever else could write the store would otherwise hold
  // its lock and answer for it as a watch.
  if (!StoreIsOwn(store, error)) {
    return SetupError(error);
  }
  watch.storeDirectory = store;

  // A watch of a store that keeps no settings and is given none holds its
  // folders' baseline with room for change, as far as the disk allows: the
  // host chooses the limits, keeps them with the store and says so.
  FolderTally tally;
  bool limitsChosen = false;
  if (isWatch) {
    tally = TallyFolders(watch.directories);
    StoreSettings kept;
    std::string ignored;
    if (options.settingsFile.empty() &&
        ReadStoredSettings(store, kept, ignored) == StoredSettings::kNone) {
      uint64_t free = 0;
      uint64_t disk = 0;
      const uint64_t room = FreeSpace(store, free) && DiskSize(store, disk)
                                ? (free > disk / 10 ? free - disk / 10 : 0) +
                                      BytesHeld(Vorn::Backup::JoinPath(store, "backup"))
                                : 0;
      given.limits = ChooseLimits(tally, room);
      limitsChosen = true;
      std::printf(
          "limits chosen for the folders (%llu files, %llu bytes, the largest %llu): "
          "max_backup_count %u, max_total_size %llu, max_file_size %llu; kept in %s\n",
          static_cast<unsigned long long>(tally.files),
          static_cast<unsigned long long>(tally.bytes),
          static_cast<unsigned long long>(tally.largest), given.limits.maxBackupCount,
          static_cast<unsigned long long>(given.limits.maxTotalSize),
          static_cast<unsigned long long>(given.limits.maxFileSize),
          StoredSettingsPath(store).c_str());
    }
  }

  // One store, one owner: take the store's lock, or hand the command to the
  // watch that holds it. A short command holding it is waited for.
  StoreLock lock;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.lockWaitSeconds);
  for (;;) {
    const StoreLock::Outcome outcome = lock.TryTake(store, traits->name, error);
    if (outcome == StoreLock::Outcome::kTaken) {
      break;
    }
    if (outcome == StoreLock::Outcome::kFailed) {
      return SetupError(error);
    }
    if (StoreLock::HeldByWatch(store)) {
      if (isWatch) {
        return SetupError("refused: a " + StoreLock::Holder(store) + " is running on the store " +
                          store + " already");
      }
      Output output;
      int status = kExitUsage;
      if (HandToWatch(store, command, output, status, error)) {
        if (!options.settingsFile.empty()) {
          std::fprintf(stderr, "vorn-host: note: the running watch uses its own settings\n");
        }
        return Emit(output, status);
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      const std::string holder = StoreLock::Holder(store);
      return SetupError("the store " + store + " is in use by " +
                        (holder.empty() ? std::string("another vorn-host") : holder));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!traits->readOnly) {
    RemoveStaleReplacements(StoredSettingsPath(store));
  }
  StoreSettings settings;
  const int status = SettleSettings(options, store, given, limitsChosen, *traits, settings);
  if (status != kExitOk) {
    return status;
  }
  std::string outgrown;
  if (isWatch && !LimitsHold(settings.limits, tally, outgrown)) {
    outgrown = "the folders outgrow the store's limits: they hold " + outgrown +
               "; raise the limits (--settings) or the baseline cannot be held";
    std::fprintf(stderr, "vorn-host: %s\n", outgrown.c_str());
  }
  if (!traits->needsModule) {
    Output output;
    const std::unique_ptr<Catalogue> catalogue =
        command.kind != CommandKind::kCheck ? OpenCatalogue(store, false) : nullptr;
    const CommandStore commandStore{Vorn::Backup::JoinPath(store, "backup"), settings.limits,
                                    nullptr, nullptr, catalogue.get()};
    return Emit(output, RunCommand(commandStore, command, output, nullptr));
  }
  // Process-wide set-up, before the module or the watch starts a thread.
  if (isWatch) {
    PrepareWatchProcess(watch.beforeWrite);
  } else {
    // A command ends after the event under way on Ctrl-C, and closes the
    // module (the watch has its own way of stopping).
    CatchInterrupt();
  }
  return RunLocally(options, SettingsDocument(settings), store, isWatch ? &watch : nullptr, command,
                    outgrown);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    SetUpStandardOutput();
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
      const std::string argument = argv[i];
      const bool takesValue = argument == "--module" || argument == "--store" ||
                              argument == "--settings" || argument == "--log" ||
                              argument == "--lock-wait" || argument == "--module-threads";
      if (argument == "--help" || argument == "-h") {
        std::printf("%s", Usage().c_str());
        return kExitOk;
      }
      if (argument == "--allow-eviction") {
        options.allowEviction = true;
        continue;
      }
      if (!takesValue) {
        break;
      }
      if (i + 1 == argc) {
        return UsageError(argument + " needs a value");
      }
      const std::string value = argv[++i];
      if (argument == "--module") {
        options.modulePath = value;
      } else if (argument == "--store") {
        options.store = value;
      } else if (argument == "--settings") {
        options.settingsFile = value;
      } else if (argument == "--lock-wait") {
        if (!ParseNumber(value, 0, 3600, options.lockWaitSeconds)) {
          return UsageError("--lock-wait needs a number of seconds from 0 to 3600");
        }
      } else if (argument == "--module-threads") {
        if (!ParseNumber(value, 0, kMaxModuleThreads, options.moduleThreads)) {
          return UsageError("--module-threads needs a number from 0 to " +
                            std::to_string(kMaxModuleThreads));
        }
      } else if (value == "text") {
        options.logFormat = LogFormat::kText;
      } else if (value == "json") {
        options.logFormat = LogFormat::kJson;
      } else {
        return UsageError("--log takes text or json, not " + value);
      }
    }
    if (i < argc && argv[i][0] == '-') {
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

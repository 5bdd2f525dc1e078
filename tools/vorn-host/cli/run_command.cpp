/*
 * Carries out one parsed command against an opened store and turns what comes of it into printed
 * text and an exit status. RunCommand checks that the module is there when the command's traits
 * ask for it, then picks a helper or calls an operation and hands its result straight to the
 * matching Print function, whose return value becomes the exit status. Restores by path, by tree
 * or by incident draw on the catalogue's rows, while other restores ask the module alone. Helpers
 * that look something up print the refusal themselves, so a caller that gets false only has to
 * return.
 */
#include "tools/vorn-host/cli/run_command.h"

#include <algorithm>
#include <set>

#include "backup/paths.h"

#include "tools/vorn-host/cli/print.h"
#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/operations/prune.h"
#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/store/store_check.h"

namespace Vorn::HostTool {

namespace {

// The rows a restore at a time (or of the newest the catalogue knows) works
// from; false with the exit status when there are none to be had.
bool RowsFor(const CommandStore& store, const Command& command, std::vector<CatalogueRow>& rows,
             Output& output, int& status) {
  // RunCommand comes here without a catalogue only when a time was given, since every other
  // restore then takes the module's own route. That is why the message can name --at.
  if (store.catalogue == nullptr) {
    output.PrintError(
        "vorn-host: the store keeps no catalogue of its history yet, which --at "
        "needs; the next backup or watch makes it\n");
    status = kExitUsage;
    return false;
  }
  const std::optional<int64_t> first = store.catalogue->FirstTime();
  // Catalogue times are nanoseconds, divided by 1000000000 for display. A time equal to the first
  // backup's passes, and an empty catalogue refuses every time. Without --at an empty catalogue is
  // no error here: the caller gets whatever rows Newest returns.
  if (command.at && (!first.has_value() || command.atTime < *first)) {
    output.PrintError("vorn-host: %s is before the first backup the store knows (%s)\n",
                      LocalTimeText(command.atTime / 1000000000).c_str(),
                      first.has_value() ? LocalTimeText(*first / 1000000000).c_str() : "none");
    status = kExitUsage;
    return false;
  }
  rows = command.at ? store.catalogue->StateAt(command.atTime) : store.catalogue->Newest();
  return true;
}

// restore --path through the catalogue: the path's content at the time, or
// its newest, restored under the path's own name.
int RestorePath(const CommandStore& store, const Command& command, Output& output,
                RestoreObserver* observer) {
  std::vector<CatalogueRow> rows;
  int status = kExitOk;
  if (!RowsFor(store, command, rows, output, status)) {
    return status;
  }
  // Rows are matched by exact string comparison, so the path given must first take the store's
  // normalized form. The messages below still show it as the user typed it.
  const std::string path = Backup::NormalizeStorePath(command.originalPath);
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&path](const CatalogueRow& each) { return each.path == path; });
  if (row == rows.end()) {
    output.Print("not restored  %s: the store holds no backup of that path%s\n",
                 Shown(command.originalPath).c_str(), command.at ? " at that time" : "");
    return kExitEventFailed;
  }
  // The catalogue knows the digest but the module's listing has the name the backup is held under,
  // so the two are joined by digest. When the listing lacks the digest, RestoreItem gets a null
  // name instead, and the outcome is reported through its state and reason.
  const Listing listing = FetchList(*store.session, store.backupDirectory);
  const auto held =
      std::find_if(listing.backups.begin(), listing.backups.end(),
                   [&row](const ListedBackup& backup) { return backup.sha256 == row->digest; });
  const TreeItem item = ItemsOf({*row}).front();
  const RestoredBackup restored =
      RestoreItem(*store.session, store.backupDirectory, command.destination, {},
                  held == listing.backups.end() ? nullptr : &held->name, item, observer);
  if (restored.state != RestoredState::kRestored) {
    output.Print("not restored  %s  %s: %s\n", Shown(command.originalPath).c_str(),
                 row->digest.c_str(), Shown(restored.reason).c_str());
    return kExitEventFailed;
  }
  output.Print("restored  %s\n", Shown(restored.target).c_str());
  return kExitOk;
}

// The incident the command names into `incident`; false, after saying so,
// when the store records no such incident.
bool FindIncident(const CommandStore& store, const Command& command, Incident& incident,
                  Output& output) {
  // A store without a catalogue ends in the same answer as an unknown number. So true also means
  // that store.catalogue is not null, which RestoreIncident and RespondTo rely on when they
  // dereference it without a check of their own.
  std::optional<Incident> found;
  if (store.catalogue != nullptr) {
    found = store.catalogue->FindIncident(command.incident);
  }
  if (!found.has_value()) {
    output.PrintError("vorn-host: there is no incident %lld; vorn-host incidents lists them\n",
                      static_cast<long long>(command.incident));
    return false;
  }
  incident = std::move(*found);
  return true;
}

// restore --incident: each file the incident changed as it was just before
// its first suspicious change, at its original folder path.
int RestoreIncident(const CommandStore& store, const Command& command, Output& output,
                    RestoreObserver* observer) {
  Incident incident;
  if (!FindIncident(store, command, incident, output)) {
    return kExitUsage;
  }
  // Normalized so that the names compare equal to the catalogue's paths; the set also folds a file
  // listed twice into one entry.
  std::set<std::string> files;
  for (const std::string& file : incident.files) {
    files.insert(Backup::NormalizeStorePath(file));
  }
  // One nanosecond before the first change, so that the change itself is not part of the state
  // asked for: a firstChange of 5000000000 asks for 4999999999.
  std::vector<CatalogueRow> rows = store.catalogue->StateAt(incident.firstChange - 1);
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&files](const CatalogueRow& row) {
                              // The erase does two jobs: its count tells whether the row belongs
                              // to the incident, and it strikes the file off the set. With files a
                              // and b and rows for a and c, the row for a stays, c is dropped, and
                              // b is left in the set for the loop below. The set is captured by
                              // reference because the algorithm may copy the predicate.
                              return files.erase(row.path) == 0;
                            }),
             rows.end());
  const std::string before = LocalTimeText(incident.firstChange / 1000000000);
  // What is left had no version before: the incident made it.
  for (const std::string& file : files) {
    // These lines do not affect the exit status, which comes from PrintRestoreTree alone.
    output.Print("not held  %s: no version before %s\n", Shown(file).c_str(), before.c_str());
  }
  const std::vector<TreeItem> items = ItemsOf(rows);
  return PrintRestoreTree(command.destination,
                          RestoreTree(*store.session, store.backupDirectory, command.destination,
                                      observer, &items),
                          "the files of incident " + std::to_string(incident.id) +
                              ", each as it was before " + before,
                          output);
}

int RespondTo(const CommandStore& store, const Command& command, Output& output) {
  Incident incident;
  if (!FindIncident(store, command, incident, output)) {
    return kExitUsage;
  }
  // Anything other than kKill counts as a release, so a new kind routed here needs its own case.
  const IncidentAction action =
      command.kind == CommandKind::kKill ? IncidentAction::kKill : IncidentAction::kRelease;
  return PrintResponse(incident, action, RespondToIncident(*store.catalogue, incident, action),
                       output);
}

int RunBackup(const CommandStore& store, const Command& command, Output& output) {
  int status = kExitOk;
  // The interrupt is looked at between files, so a backup already begun runs to its end. The file
  // at i has not been started and counts as left: stopped at i = 3 of 5, it reports 2 files.
  for (size_t i = 0; i < command.files.size(); ++i) {
    if (Interrupted()) {
      const size_t left = command.files.size() - i;
      output.Print("interrupted: %zu file%s not backed up\n", left, left == 1 ? "" : "s");
      return kExitEventFailed;
    }
    const std::string& path = command.files[i];
    const BackupResult result = BackUpFile(*store.session, *store.rules, path, command.processId,
                                           store.backupDirectory, store.catalogue, store.guard);
    PrintBackup(path, result, output);
    // A failure does not stop the run. The last failing file sets the status, and a later success
    // does not clear it.
    if (StatusOf(result) != kExitOk) {
      status = StatusOf(result);
    }
  }
  return status;
}

// Removes, with the module closed, the versions no restore within the keep
// window needs; the module loads what is left.
int RunPrune(const CommandStore& store, Output& output) {
  if (store.catalogue == nullptr) {
    output.PrintError(
        "vorn-host: the store keeps no catalogue of its history, which tells what a restore "
        "needs; nothing is pruned\n");
    return kExitUsage;
  }
  PruneResult result;
  std::string error;
  // What can be pruned is worked out inside the callback, just before the removal, and the guard
  // is told only after the files are gone. The result leaves the callback by reference.
  const bool reopened = store.session->Pause(
      [&store, &result] {
        result =
            RemoveBackups(store.backupDirectory,
                          PrunableIn(store.backupDirectory, *store.catalogue, store.keepWindow));
        if (store.guard != nullptr) {
          store.guard->Lost();
        }
      },
      error);
  // Printed before the reopening is judged, so that the user learns what was removed even if the
  // module did not come back. That failure then overrides the prune's own status.
  const int status = PrintPrune(result, store.keepWindow, output);
  if (!reopened) {
    output.PrintError("vorn-host: after the prune: %s\n", error.c_str());
    return kExitEventFailed;
  }
  return status;
}

}  // namespace

int RunCommand(const CommandStore& store, const Command& command, Output& output,
               RestoreObserver* observer) {
  // The cases below dereference session and rules without checking, so a kind that uses either
  // must have needsModule set in its traits.
  if (TraitsOf(command.kind).needsModule && (store.session == nullptr || store.rules == nullptr)) {
    output.PrintError("vorn-host: %s needs the module loaded\n", TraitsOf(command.kind).name);
    return kExitUsage;
  }
  switch (command.kind) {
    case CommandKind::kBackup:
      return RunBackup(store, command, output);
    case CommandKind::kList:
      return PrintList(FetchList(*store.session, store.backupDirectory), command.json, output);
    case CommandKind::kRestore: {
      // Zero stands for no incident given. This is tested first, so an incident takes precedence
      // over a path or digest.
      if (command.incident != 0) {
        return RestoreIncident(store, command, output, observer);
      }
      const bool byPath = !command.originalPath.empty();
      // A time without a catalogue goes this way too, so that RowsFor refuses it; the module's
      // route below takes no time and would ignore it.
      if (byPath && (command.at || store.catalogue != nullptr)) {
        return RestorePath(store, command, output, observer);
      }
      const std::string& key = byPath ? command.originalPath : command.digest;
      return PrintRestore(key,
                          RestoreBackup(*store.session, store.backupDirectory, key, byPath,
                                        command.destination, observer),
                          output);
    }
    case CommandKind::kRestoreAll:
      if (command.tree && (command.at || store.catalogue != nullptr)) {
        std::vector<CatalogueRow> rows;
        int status = kExitOk;
        if (!RowsFor(store, command, rows, output, status)) {
          return status;
        }
        // Kept in a variable because RestoreTree takes the items by address.
        const std::vector<TreeItem> items = ItemsOf(rows);
        return PrintRestoreTree(command.destination,
                                RestoreTree(*store.session, store.backupDirectory,
                                            command.destination, observer, &items),
                                command.at ? "each file as it was at " +
                                                 LocalTimeText(command.atTime / 1000000000)
                                           : std::string("the newest of each path"),
                                output);
      }
      // Reached with neither a time nor a catalogue: no items are passed, and RestoreTree works
      // from the module instead.
      if (command.tree) {
        return PrintRestoreTree(command.destination,
                                RestoreTree(*store.session, store.backupDirectory,
                                            command.destination, observer),
                                "the newest of each path", output);
      }
      return PrintRestoreAll(command.destination,
                             RestoreAll(*store.session, store.backupDirectory, command.destination,
                                        observer),
                             output);
    case CommandKind::kCheck:
      // Read by the host itself: a load would delete what is to be reported.
      return PrintCheck(CheckStore(store.backupDirectory, store.limits), command.json, output);
    case CommandKind::kHistory:
      if (store.catalogue == nullptr) {
        output.PrintError(
            "vorn-host: the store keeps no catalogue of its history yet; the next "
            "backup or watch makes it\n");
        return kExitEventFailed;
      }
      // Looked up by the normalized path but printed under the one the user gave.
      return PrintHistory(command.originalPath,
                          store.catalogue->History(
                              Backup::NormalizeStorePath(command.originalPath)),
                          command.json, output);
    case CommandKind::kPrune:
      return RunPrune(store, output);
    case CommandKind::kIncidents:
      // Without a catalogue this prints an empty list, whereas history treats the same lack as a
      // failure.
      return PrintIncidents(store.catalogue == nullptr ? std::vector<Incident>()
                                                       : store.catalogue->Incidents(),
                            command.json, output);
    case CommandKind::kRelease:
    case CommandKind::kKill:
      return RespondTo(store, command, output);
    case CommandKind::kWatch:
      break;
  }
  output.PrintError("vorn-host: a watch cannot be run as a command\n");
  return kExitUsage;
}

}  // namespace Vorn::HostTool

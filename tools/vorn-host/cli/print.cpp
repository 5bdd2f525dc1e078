/*
 * Writes what the commands bring back to an Output, as lines for a reader or as one JSON document,
 * and gives the exit status that goes with it. The functions that return int do both; for a single
 * backup PrintBackup prints and StatusOf gives the status. In the lines for a reader, paths go
 * through Shown, while the documents built here take them as they are and leave the escaping to
 * the JSON library. Times come in nanoseconds and are divided down to seconds for LocalTimeText,
 * but stay undivided in the history document.
 */
#include "tools/vorn-host/cli/print.h"

#include <nlohmann/json.hpp>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// Zero takes the s too, as in "0 backups". It suits only words that add a plain s, so
// PrintResponse makes the ending of "process" itself.
const char* Plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

void PrintBackup(const std::string& path, const BackupResult& result, Output& output) {
  // A backup already held counts as success, just as in StatusOf; the two tests have to name the
  // same outcomes, or the line and the exit status would disagree.
  if (result.outcome == BackupOutcome::kBackedUp || result.outcome == BackupOutcome::kAlreadyHeld) {
    output.Print("%s  %s  %s\n",
                 result.outcome == BackupOutcome::kAlreadyHeld ? "already held" : "backed up ",
                 result.digest.empty() ? "(digest unknown)" : result.digest.c_str(),
                 Shown(path).c_str());
    for (const EvictionGuard::Evicted& evicted : result.evicted) {
      output.Print("evicted     %s  %s: the oldest backup, to make room within the limits\n",
                   evicted.digest.c_str(), Shown(evicted.path).c_str());
    }
    // The backup itself stands, so this is an extra message and the status stays kExitOk.
    if (!result.unrecorded.empty()) {
      output.PrintError("vorn-host: %s: %s\n", Shown(path).c_str(),
                        Shown(result.unrecorded).c_str());
    }
    return;
  }
  output.Print("not backed up  %s: %s\n", Shown(path).c_str(), Shown(result.reason).c_str());
}

int StatusOf(const BackupResult& result) {
  return result.outcome == BackupOutcome::kBackedUp || result.outcome == BackupOutcome::kAlreadyHeld
             ? kExitOk
             : kExitEventFailed;
}

// Lists what was pruned even if an error ended the work, since those backups are gone either way;
// the error comes after the count and decides the status.
int PrintPrune(const PruneResult& result, int64_t keepWindow, Output& output) {
  for (const EvictionGuard::Evicted& pruned : result.pruned) {
    output.Print("pruned  %s  %s\n", pruned.digest.c_str(), Shown(pruned.path).c_str());
  }
  // keepWindow is in nanoseconds. The int64_t keeps the product, 3.6 million million, from
  // overflowing an int. The division drops the rest: a window of 90 minutes is printed as 1 hour,
  // one of 30 minutes as 0 hours.
  const int64_t hours = keepWindow / (int64_t{3600} * 1000000000);
  output.Print(
      "%zu backup%s pruned (%llu bytes): versions the files gave up more than %lld "
      "hour%s ago\n",
      result.pruned.size(), Plural(result.pruned.size()),
      static_cast<unsigned long long>(result.bytes), static_cast<long long>(hours),
      Plural(static_cast<size_t>(hours)));
  if (!result.error.empty()) {
    output.PrintError("vorn-host: %s\n", Shown(result.error).c_str());
    return kExitEventFailed;
  }
  return kExitOk;
}

int PrintList(const Listing& listing, bool json, Output& output) {
  // Tested before json, so a failed listing prints its reason and no document in either form.
  if (!listing.ok) {
    output.PrintError("vorn-host: the list could not be had: %s\n", listing.reason.c_str());
    return kExitEventFailed;
  }
  // The listing brings its JSON as finished text, which is passed on unchanged, even when there
  // are no backups.
  if (json) {
    output.Print("%s\n", listing.json.c_str());
    return kExitOk;
  }
  if (listing.backups.empty()) {
    output.Print("no backups\n");
    return kExitOk;
  }
  // The id is the digest's beginning, which a restore takes; --json gives the
  // whole digest.
  output.Print("%-8s  %-19s  %12s  %-24s  %s\n", "ID", "TIME", "SIZE", "NAME", "PATH");
  uint64_t total = 0;
  for (const ListedBackup& backup : listing.backups) {
    // The .8 in %-8.8s cuts the digest to eight characters, while the 8 before it only pads. A
    // time of 0 is shown as a dash. The string LocalTimeText returns lives until the whole Print
    // call is done, so its c_str() may be used here but not kept.
    output.Print("%-8.8s  %-19s  %12llu  %-24s  %s\n", backup.sha256.c_str(),
                 backup.time == 0 ? "-" : LocalTimeText(backup.time / 1000000000).c_str(),
                 static_cast<unsigned long long>(backup.size), Shown(backup.name).c_str(),
                 Shown(backup.path).c_str());
    total += backup.size;
  }
  output.Print("%zu backup%s, %llu bytes\n", listing.backups.size(), Plural(listing.backups.size()),
               static_cast<unsigned long long>(total));
  return kExitOk;
}

// key is what the user asked by. It names the backup as long as none has been settled on; a
// failure after that is reported with the digest of the backup chosen.
int PrintRestore(const std::string& key, const RestoreResult& result, Output& output) {
  switch (result.outcome) {
    case RestoreOutcome::kRestored:
      output.Print("restored  %s\n", Shown(result.target).c_str());
      return kExitOk;
    case RestoreOutcome::kNoSuchBackup:
      output.Print("not restored  %s: %s\n", Shown(key).c_str(), Shown(result.reason).c_str());
      return kExitEventFailed;
    // A usage error rather than a failure, because the user can cure it by giving a longer
    // beginning. The digests are printed whole so that the place where they differ can be seen.
    case RestoreOutcome::kAmbiguous:
      output.PrintError("vorn-host: %s is the beginning of %zu digests; give more of it:\n",
                        Shown(key).c_str(), result.matches.size());
      for (const ListedBackup& match : result.matches) {
        output.PrintError("  %s  %s\n", match.sha256.c_str(), Shown(match.path).c_str());
      }
      return kExitUsage;
    case RestoreOutcome::kFailed:
      // Leaves the switch for the lines below it, which also give the function a return on every
      // path.
      break;
  }
  output.Print("not restored  %s: %s\n", result.backup.sha256.c_str(),
               Shown(result.reason).c_str());
  return kExitEventFailed;
}

// Prints a line for each backup, then a summary. A failed backup does not stop the listing, but a
// single one makes the status kExitEventFailed; a replaced one does not.
int PrintRestoreAll(const std::string& destination, const RestoreAllResult& result,
                    Output& output) {
  if (!result.listed) {
    output.Print("restore-all failed: %s\n", Shown(result.reason).c_str());
    return kExitEventFailed;
  }
  for (const RestoredBackup& restored : result.backups) {
    const std::string target = Shown(restored.target);
    switch (restored.state) {
      case RestoredState::kRestored:
        output.Print("restored  %s\n", target.c_str());
        break;
      case RestoredState::kReplaced:
        output.Print("replaced  %s  %s: a later backup of the same name was restored over it\n",
                     target.c_str(), restored.backup.sha256.c_str());
        break;
      case RestoredState::kFailed:
        output.Print("not restored  %s  %s: %s\n", target.c_str(), restored.backup.sha256.c_str(),
                     Shown(restored.reason).c_str());
        break;
    }
  }
  const size_t total = result.backups.size();
  const size_t failed = CountIn(result.backups, RestoredState::kFailed);
  const size_t replaced = CountIn(result.backups, RestoredState::kReplaced);
  // Replaced backups count as restored, since they were written before a later one took their
  // place: of 5 with 1 failed and 2 replaced, it says 4 of 5 restored, then 2 replaced. The line
  // is left open for that second part and ended below.
  output.Print("%zu of %zu backup%s restored into %s", total - failed, total, Plural(total),
               Shown(destination).c_str());
  if (replaced != 0) {
    output
        .Print("; %zu replaced by a later backup of the same name (restore-all --tree keeps each)",
               replaced);
  }
  output.Print("\n");
  return failed == 0 ? kExitOk : kExitEventFailed;
}

// Unlike PrintRestoreAll, this counts only kRestored as success: any other state is printed as not
// restored and makes the status kExitEventFailed. which goes into the summary as it stands.
int PrintRestoreTree(const std::string& root, const RestoreAllResult& result,
                     const std::string& which, Output& output) {
  if (!result.listed) {
    output.Print("restore-all failed: %s\n", Shown(result.reason).c_str());
    return kExitEventFailed;
  }
  for (const RestoredBackup& restored : result.backups) {
    if (restored.state == RestoredState::kRestored) {
      output.Print("restored  %s\n", Shown(restored.target).c_str());
    } else {
      output.Print("not restored  %s  %s: %s\n", Shown(restored.target).c_str(),
                   restored.backup.sha256.c_str(), Shown(restored.reason).c_str());
    }
  }
  if (result.interrupted) {
    output.Print("interrupted: the other backups are not restored\n");
  }
  const size_t chosen = result.backups.size();
  const size_t restored = CountIn(result.backups, RestoredState::kRestored);
  output.Print("%zu of %zu backup%s restored into %s at their original folders (%s)\n", restored,
               chosen, Plural(chosen), Shown(root).c_str(), which.c_str());
  return restored == chosen ? kExitOk : kExitEventFailed;
}

int PrintCheck(const CheckReport& report, bool json, Output& output) {
  // The status follows report.damaged alone, in both forms. A file whose status is not ok is
  // listed below, but does not by itself change the exit status here.
  const int status = report.damaged ? kExitEventFailed : kExitOk;
  if (json) {
    nlohmann::ordered_json document;
    document["backup_directory"] = report.backupDirectory;
    document["limits"] = {{"max_backup_count", report.limits.maxBackupCount},
                          {"max_total_size", report.limits.maxTotalSize},
                          {"max_file_size", report.limits.FileSizeLimit()}};
    document["damaged"] = report.damaged;
    document["counts"] = report.counts;
    // Made an array at once, so that a report without files gives [] and the key is there for
    // whoever reads the document.
    document["files"] = nlohmann::ordered_json::array();
    for (const CheckedFile& file : report.files) {
      nlohmann::ordered_json element;
      element["name"] = file.name;
      element["status"] = file.status;
      element["next_load"] = file.nextLoad;
      if (!file.reason.empty()) {
        element["reason"] = file.reason;
      }
      // The record's fields are given only for a sound file, so a reader of the document has to
      // expect elements without them.
      if (file.sound) {
        element["sha256"] = file.record.sha256;
        element["original_path"] = file.record.originalPath;
        element["size"] = file.record.size;
      }
      document["files"].push_back(std::move(element));
    }
    // dump throws on text that is not valid UTF-8 unless told otherwise, and a file name may hold
    // any bytes on some systems. With replace, such bytes become the replacement character and the
    // rest of the document is still printed.
    output.Print("%s\n",
                 document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return status;
  }
  for (const CheckedFile& file : report.files) {
    if (file.status != "ok") {
      output.Print("%-11s  %s: %s; the next load %s it\n", file.status.c_str(),
                   Shown(file.name).c_str(), Shown(file.reason).c_str(), file.nextLoad.c_str());
    }
  }
  const size_t total = report.files.size();
  // Looked up with find because the report is const and "ok" may have no entry, which counts as 0.
  // An empty directory therefore compares 0 with 0 and is reported as 0 containers, all sound.
  const auto ok = report.counts.find("ok");
  if ((ok == report.counts.end() ? 0 : ok->second) == total) {
    output.Print("%zu container%s in %s, all sound and within the limits\n", total, Plural(total),
                 Shown(report.backupDirectory).c_str());
  } else {
    std::string tally;
    for (const auto& [state, count] : report.counts) {
      // The comma goes in front of every part but the first: 4 of state ok and 1 of state x give
      // "4 ok, 1 x", in the order the counts are kept.
      tally += (tally.empty() ? "" : ", ") + std::to_string(count) + " " + state;
    }
    output.Print("%zu file%s in %s: %s; nothing was changed\n", total, Plural(total),
                 Shown(report.backupDirectory).c_str(), tally.c_str());
  }
  return status;
}

// Shows one row per change of the file, in the order given. No rows is a valid answer, not a
// failure: the status is kExitOk in every case.
int PrintHistory(const std::string& path, const std::vector<CatalogueRow>& rows, bool json,
                 Output& output) {
  const auto changeName = [](FileChange change) {
    switch (change) {
      case FileChange::kBackedUp:
        return "backed up";
      case FileChange::kAlreadyHeld:
        return "already held";
      case FileChange::kDeleted:
        return "deleted";
      case FileChange::kCreated:
        return "created";
      // Both ends of a rename share the word after the switch; otherEnd adds the direction.
      case FileChange::kRenamedTo:
      case FileChange::kRenamedFrom:
        break;
    }
    return "renamed";
  };
  // A rename's other end, as "from" or "to" the path shown.
  const auto otherEnd = [](const CatalogueRow& row) {
    // The word serves as the key in the JSON document and as part of the CHANGE column. Null, for
    // changes that are no rename, leaves the other path out of both.
    return row.change == FileChange::kRenamedFrom ? "from"
           : row.change == FileChange::kRenamedTo ? "to"
                                                  : nullptr;
  };
  if (json) {
    nlohmann::ordered_json document;
    document["path"] = path;
    document["versions"] = nlohmann::ordered_json::array();
    for (const CatalogueRow& row : rows) {
      nlohmann::ordered_json element;
      element["time"] = row.time;
      element["change"] = changeName(row.change);
      if (const char* end = otherEnd(row)) {
        element[end] = row.otherPath;
      }
      // Digest and size go together: without a digest the document has neither, while the table
      // shows a dash and still prints the size.
      if (!row.digest.empty()) {
        element["sha256"] = row.digest;
        element["size"] = row.size;
      }
      if (row.processId != 0) {
        element["pid"] = row.processId;
      }
      if (!row.executable.empty()) {
        element["executable"] = row.executable;
      }
      document["versions"].push_back(std::move(element));
    }
    output.Print("%s\n",
                 document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOk;
  }
  if (rows.empty()) {
    output.Print("no versions of %s\n", Shown(path).c_str());
    return kExitOk;
  }
  output.Print("%-19s  %-12s  %-64s  %12s  %s\n", "TIME", "CHANGE", "DIGEST", "SIZE", "WRITER");
  for (const CatalogueRow& row : rows) {
    // A process id of 0 stands for none and becomes a dash. The executable is added on its own
    // condition, so the column can read "- /bin/x".
    std::string writer = row.processId == 0 ? std::string("-") : std::to_string(row.processId);
    if (!row.executable.empty()) {
      writer += " " + Shown(row.executable);
    }
    std::string change = changeName(row.change);
    if (const char* end = otherEnd(row)) {
      change += std::string(" ") + end + " " + Shown(row.otherPath);
    }
    // The widths pad but do not cut, so "renamed from /a/b" runs past its 12 characters and pushes
    // the later columns to the right.
    output.Print("%-19s  %-12s  %-64s  %12llu  %s\n", LocalTimeText(row.time / 1000000000).c_str(),
                 change.c_str(), row.digest.empty() ? "-" : row.digest.c_str(),
                 static_cast<unsigned long long>(row.size), writer.c_str());
  }
  output.Print("%zu version%s of %s\n", rows.size(), Plural(rows.size()), Shown(path).c_str());
  return kExitOk;
}

namespace {

// Puts the separator before an item once there is text: 12 and 40 with a comma give "12,40". No
// items give an empty text, which PrintIncidents replaces by a dash before it gets here.
std::string JoinedBy(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : separator) + item;
  }
  return text;
}

}  // namespace

int PrintIncidents(const std::vector<Incident>& incidents, bool json, Output& output) {
  if (json) {
    nlohmann::ordered_json document;
    document["incidents"] = nlohmann::ordered_json::array();
    for (const Incident& incident : incidents) {
      document["incidents"].push_back(IncidentDocument(incident));
    }
    output.Print("%s\n",
                 document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOk;
  }
  if (incidents.empty()) {
    output.Print("no incidents\n");
    return kExitOk;
  }
  output.Print("%4s  %-19s  %6s  %-8s  %5s  %-24s  %s\n", "N", "FIRST CHANGE", "USER", "STATE",
               "FILES", "PIDS", "EXECUTABLE");
  for (const Incident& incident : incidents) {
    std::vector<std::string> pids;
    for (const IncidentProcess& process : incident.processes) {
      pids.push_back(std::to_string(process.processId));
    }
    // Only the first executable is named and the others are counted: three of them give the first
    // and "(+2 more)". The emptiness test must come before front(), which is undefined on an empty
    // vector.
    std::string executable =
        incident.executables.empty() ? std::string("-") : Shown(incident.executables.front());
    if (incident.executables.size() > 1) {
      executable += " (+" + std::to_string(incident.executables.size() - 1) + " more)";
    }
    // The joined text is a temporary that lasts until Print returns, so its c_str() is good only
    // within this call.
    output.Print("%4lld  %-19s  %6u  %-8s  %5zu  %-24s  %s\n", static_cast<long long>(incident.id),
                 LocalTimeText(incident.firstChange / 1000000000).c_str(), incident.user,
                 IncidentStateName(incident.state), incident.files.size(),
                 pids.empty() ? "-" : JoinedBy(pids, ",").c_str(), executable.c_str());
  }
  output.Print("%zu incident%s\n", incidents.size(), Plural(incidents.size()));
  return kExitOk;
}

// Serves release and kill alike: action chooses only the words, while the results come from
// response. Each process gets a line, with the reason where it was gone or the act failed.
int PrintResponse(const Incident& incident, IncidentAction action, const IncidentResponse& response,
                  Output& output) {
  const bool release = action == IncidentAction::kRelease;
  for (const ProcessOutcome& outcome : response.processes) {
    const std::string program = Shown(outcome.process.executable);
    const unsigned pid = outcome.process.processId;
    switch (outcome.act) {
      case ProcessAct::kDone:
        output.Print("%s  %u  %s\n", release ? "continued" : "killed   ", pid, program.c_str());
        break;
      case ProcessAct::kGone:
        output.Print("gone       %u  %s: %s\n", pid, program.c_str(),
                     Shown(outcome.reason).c_str());
        break;
      case ProcessAct::kFailed:
        output.Print("%s  %u  %s: %s\n", release ? "not continued" : "not killed", pid,
                     program.c_str(), Shown(outcome.reason).c_str());
        break;
    }
  }
  const size_t total = response.processes.size();
  // The state printed is the one in response, not the one in incident, which may still hold the
  // state from before the action.
  output.Print("incident %lld: %zu of %zu process%s %s; %s\n", static_cast<long long>(incident.id),
               response.done, total, total == 1 ? "" : "es", release ? "continued" : "killed",
               IncidentStateName(response.state));
  // Reported on its own, because the processes were already dealt with; it does not change the
  // status.
  if (!response.unrecorded.empty()) {
    output.PrintError("vorn-host: the incident's state could not be recorded: %s\n",
                      Shown(response.unrecorded).c_str());
  }
  // One process dealt with is enough for kExitOk: 1 of 3 succeeds, and the lines above tell about
  // the others. A done of 0 fails, also when the incident had no processes to act on.
  return response.done == 0 ? kExitEventFailed : kExitOk;
}

}  // namespace Vorn::HostTool

/*
 * Turns what a watch reports into text lines on standard output. Started, FileHandled and Noticed
 * build each line from the record they are handed and pass it to Line, which escapes it and writes
 * it under the mutex. An incident goes from Noticed to Alert, which picks between a JSON line and
 * a sentence before it too ends in Line. Nothing is remembered from one call to the next, so the
 * mutex guards just the output. SummaryText stands apart: it is static and returns its text
 * instead of printing it.
 */
#include "tools/vorn-host/cli/watch_console.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/vorn-host/platform/host_platform.h"
#include "tools/vorn-host/platform/output.h"

namespace Vorn::HostTool {

namespace {

// The separator goes in front of a name once something has been joined, so "/a" and "/b" give "/a,
// /b", and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& folders) {
  std::string joined;
  for (const std::string& folder : folders) {
    joined += (joined.empty() ? "" : ", ") + folder;
  }
  return joined;
}

// Zero seconds stands for a span with no lower bound and is put in words, since as a time it would
// read as a date in 1970.
std::string TimeText(const timespec& time) {
  return time.tv_sec == 0 ? "the beginning" : LocalTimeText(time.tv_sec);
}

std::string Counted(uint64_t count) { return std::to_string(count); }

}  // namespace

void WatchConsole::Line(const std::string& line) {
  // Escaping works on the caller's own text and needs no lock, so it is done first and the lock is
  // held just for the write.
  const std::string shown = Shown(line);
  std::lock_guard lock(mutex);
  // The text is passed as an argument and not as the format, so a percent sign in a path prints as
  // it is.
  std::fprintf(stdout, "%s\n", shown.c_str());
  // Standard output is fully buffered when it goes to a pipe or a file; without the flush a reader
  // there would see lines long after their events.
  std::fflush(stdout);
}

void WatchConsole::Started(const WatchStarted& started) {
  const std::string tail =
      "; " + Counted(started.threads) + " host threads; store " + started.store;
  // The optional clauses follow the flags in the record. A roundSeconds of 0 means that no timer
  // starts rounds and is worded so; 300 would read "a new round every 300 s".
  if (started.beforeWrite) {
    Line("watching " + Joined(started.folders) +
         " before every change with fanotify pre-content events (" + started.fileSystems +
         "), which names the writing process; " +
         (started.roundSeconds == 0 ? std::string("new rounds after restores only")
                                    : "a new round every " + Counted(started.roundSeconds) + " s") +
         (started.onRead ? "; first reads back up too" : "") +
         (started.denyOnFailure ? "; a change whose backup failed is refused" : "") +
         (started.alsoAfterWrites ? "; and after every write with " + started.mechanism : "") +
         tail);
    return;
  }
  // Reached when changes are not caught before they happen. Where the mechanism names no writer,
  // the note on pid 0 tells the reader how to take the pid in the later file lines.
  Line("watching " + Joined(started.folders) + " with " + started.mechanism +
       (started.namesWriter ? ", which names the writing process"
                            : ", which names no writer (pid 0)") +
       tail);
}

// Each case returns after its own line, save kFailed, which leaves the switch for the shared
// ending. An outcome without a case would therefore be printed as failed. With no default label, a
// compiler that warns about unhandled enumerators can point out a new one.
void WatchConsole::FileHandled(const WatchedFile& file) {
  const BackupResult& result = file.result;
  const std::string writer = " (pid " + Counted(file.processId) + ")";
  switch (result.outcome) {
    case BackupOutcome::kBackedUp:
      // The label is filled with blanks to 14 characters, as "already held" is below, so that the
      // digests line up. A backup can come without a digest, and a note then takes its place in
      // the column.
      Line("backed up     " +
           (result.digest.empty() ? std::string("(file changed since)") : result.digest) + "  " +
           file.path + writer);
      // One backup can push out several older ones, and each gets a line. Line takes the lock anew
      // for each, so lines from other threads may come between them and the backup that caused
      // them.
      for (const EvictionGuard::Evicted& evicted : result.evicted) {
        Line("evicted       " + evicted.digest + "  " + evicted.path +
             ": the oldest backup, to make room within the limits");
      }
      return;
    case BackupOutcome::kAlreadyHeld:
      Line("already held  " + result.digest + "  " + file.path + writer);
      return;
    case BackupOutcome::kRefused:
      Line("refused       " + file.path + writer + ": " + result.reason);
      return;
    case BackupOutcome::kEmpty:
      Line("skipped: empty " + file.path + writer);
      return;
    case BackupOutcome::kTooLarge:
      Line("skipped: large " + file.path + writer + ": " + result.reason);
      return;
    case BackupOutcome::kGone:
      Line("gone          " + file.path + writer + ": it vanished before it could be read");
      return;
    case BackupOutcome::kNoRoom:
      // What became of the change is told just when the writer was held. With held and
      // changeRefused both set the line ends in "refused (EIO)"; with held alone it says the
      // change went on; without held nothing is added.
      Line("no room       " + file.path + writer + ": " + file.result.reason +
           (file.held
                ? (file.changeRefused ? "; the change was refused (EIO)" : "; the change went on")
                : ""));
      return;
    case BackupOutcome::kFailed:
      break;
  }
  // The same choice as for kNoRoom: with no held writer the note stays empty, since there was no
  // pending change to let through or refuse.
  const std::string note = !file.held           ? std::string()
                           : file.changeRefused ? "; the change was refused (EIO)"
                                                : "; the change went on";
  Line("failed        " + file.path + writer + ": " + result.reason + note);
}

// The kind decides which fields of the notice are read, so a new kind needs both a case here and a
// sender that fills the fields its case uses. A kind without a case would print nothing.
void WatchConsole::Noticed(const WatchNotice& notice) {
  const ScanTally& tally = notice.tally;
  switch (notice.kind) {
    case WatchNotice::Kind::kFallback:
      Line("before-write protection is not available here (" + notice.detail +
           "): backing files up after they are written instead");
      return;
    case WatchNotice::Kind::kFirstWatch:
      Line("first watch on this store: backing up every file below the folders (the baseline)");
      return;
    // Differs from kFirstWatch in that the store has been used before and just this one folder is
    // new to it, which is why the line names the path.
    case WatchNotice::Kind::kNewFolder:
      Line(notice.path +
           " was not watched on this store before: backing up every file below it (the "
           "baseline)");
      return;
    case WatchNotice::Kind::kStateDamaged:
      Line("the record of the last watch (" + notice.path + ") cannot be read (" + notice.detail +
           "): looking at every file below the folders");
      return;
    case WatchNotice::Kind::kCatchingUp:
      Line("catching up: backing up what changed below the folders since " +
           TimeText(notice.since) + ", up to when the last watch had handled every change");
      return;
    // Lost notices cannot be asked for again, so changed files have to be found by scanning. A
    // since of zero seconds makes the line end in "since the beginning".
    case WatchNotice::Kind::kOverflow:
      Line(
          "too many changes at once: the kernel's queue overflowed and notices were lost; "
          "rescanning the folders for files changed since " +
          TimeText(notice.since));
      return;
    case WatchNotice::Kind::kScanProgress:
      // baseline is tested ahead of catchUp, so a notice with both set reads as a baseline; with
      // neither set the scan is a rescan.
      Line(std::string(notice.baseline  ? "baseline: "
                       : notice.catchUp ? "catching up: "
                                        : "rescanning: ") +
           Counted(tally.folders) + " folders and " + Counted(tally.files) + " files scanned, " +
           Counted(tally.changed) + " changed, " + Counted(tally.kept) + " held");
      return;
    case WatchNotice::Kind::kScanDone:
      if (notice.baseline) {
        // std::to_string would print six decimals; this gives one, so 12.34 seconds shows as
        // "12.3". snprintf cuts what does not fit, so the buffer cannot be overrun.
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", notice.seconds);
        Line("baseline complete: " + Counted(tally.files) + " files in " + Counted(tally.folders) +
             " folders, " + Counted(tally.kept) + " held in the store, in " + took + " s");
        return;
      }
      // The baseline has returned by now, which leaves two kinds of scan for catchUp to tell
      // apart.
      Line(std::string(notice.catchUp ? "caught up: " : "rescanned after the overflow: ") +
           Counted(tally.changed) + " changed files found among " + Counted(tally.files) + " in " +
           Counted(tally.folders) + " folders, " + Counted(tally.kept) + " now held in the store");
      return;
    case WatchNotice::Kind::kStateNotKept:
      Line("cannot keep the point up to which changes were handled (" + notice.detail +
           "): a restart may miss changes");
      return;
    case WatchNotice::Kind::kEngine:
      Line(notice.detail);
      return;
    case WatchNotice::Kind::kNoFolderLeft:
      Line("stopping: no watched folder is left");
      return;
    case WatchNotice::Kind::kPruned:
      Line("pruned " + Counted(notice.pruned) + " backups (" + Counted(notice.prunedBytes) +
           " bytes) as the store neared its limits: versions the files gave up before the keep "
           "window" +
           (notice.detail.empty() ? std::string() : "; " + notice.detail));
      return;
    case WatchNotice::Kind::kIncident:
      Alert(notice);
      return;
    case WatchNotice::Kind::kStopping:
      Line("stopping (" + notice.detail +
           "): finishing the events under way; a second signal ends at once");
      return;
  }
}

void WatchConsole::Alert(const WatchNotice& notice) {
  // firstChange counts nanoseconds, as the division by 1000000000 further down shows, so taking
  // away 1 gives the last instant before the change.
  const Incident& incident = notice.incident;
  // Just before the first change: the tree as it was then has none of it.
  const std::string before = IsoTimeText(incident.firstChange - 1);
  const std::string host =
      "vorn-host" + (storeDirectory.empty() ? std::string() : " --store " + storeDirectory);
  // Both commands are built ahead of the choice of form because the JSON line and the sentence
  // carry them alike. For incident 7 in store /s the second reads "vorn-host --store /s restore
  // --incident 7 DIR".
  const std::string tree = host + " restore-all --tree DIR --at " + before;
  const std::string files = host + " restore --incident " + std::to_string(incident.id) + " DIR";
  if (alertsAsJson) {
    nlohmann::ordered_json line;
    line["alert"] = "incident";
    line["incident"] = IncidentDocument(incident);
    line["restore_tree"] = tree;
    line["restore_files"] = files;
    // The key is left out when there is no detail, so a consumer has to test for it and not expect
    // an empty text.
    if (!notice.detail.empty()) {
      line["fault"] = notice.detail;
    }
    // The indent of -1 keeps the document on one line. File names on Linux may hold bytes that are
    // not UTF-8, on which dump throws by default; the replace handler puts a replacement character
    // there, and the alert still gets out.
    Line(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return;
  }
  // Process ids are parted by blanks and programs by commas: 41 and 42 give "41 42".
  std::string pids;
  for (const IncidentProcess& process : incident.processes) {
    pids += (pids.empty() ? "" : " ") + std::to_string(process.processId);
  }
  std::string programs;
  for (const std::string& executable : incident.executables) {
    programs += (programs.empty() ? "" : ", ") + executable;
  }
  Line("ALERT incident " + std::to_string(incident.id) + ": " +
       (programs.empty() ? std::string("a program") : programs) + " (pids " + pids + ", " +
       UserNameOf(incident.user) + ") changed " + Counted(incident.files.size()) +
       " files like ransomware since " + LocalTimeText(incident.firstChange / 1000000000) + "; " +
       incident.response + ". Get the files back: " + tree + " (every file as it was " +
       "before), or only these files: " + files + ". A false alarm: " + host + " release " +
       std::to_string(incident.id) + (notice.detail.empty() ? "" : "; " + notice.detail));
}

// The seven counts up to failed are shown even at zero, so that part keeps its shape from run to
// run. The later ones appear when they are not zero, and the counts about held writers when the
// watch worked before writes.
std::string WatchConsole::SummaryText(const WatchSummary& summary) {
  std::string text = "files seen " + Counted(summary.seen) + ", backed up " +
                     Counted(summary.backedUp) + ", already held " + Counted(summary.alreadyHeld) +
                     ", refused " + Counted(summary.refused) + ", skipped " +
                     Counted(summary.skipped) + ", gone " + Counted(summary.gone) + ", failed " +
                     Counted(summary.failed);
  if (summary.evicted != 0) {
    text += ", evicted " + Counted(summary.evicted);
  }
  if (summary.pruned != 0) {
    text += ", pruned " + Counted(summary.pruned);
  }
  if (summary.noRoom != 0) {
    text += " (" + Counted(summary.noRoom) +
            " for want of room: the store is full of versions the keep window needs; raise its "
            "limits)";
  }
  if (summary.rescanned != 0) {
    text += ", found by rescans " + Counted(summary.rescanned);
  }
  if (summary.leftForNextStart != 0) {
    text += ", left for the next start " + Counted(summary.leftForNextStart);
  }
  if (summary.beforeWrite) {
    text += "; writers held " + Counted(summary.held) + ", answered at once " +
            Counted(summary.passed) + ", refused with EIO " + Counted(summary.denied) +
            ", let go at the hold limit " + Counted(summary.timedOut) + ", new rounds " +
            Counted(summary.rounds);
  }
  return text;
}

}  // namespace Vorn::HostTool

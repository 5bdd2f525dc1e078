/*
 * Prepares a command line and runs it against the module, printing the result for each backup or
 * file. PrepareCommand turns what the user typed into a fixed form with absolute paths; RunCommand
 * takes that form and passes it to the function for the command. Those functions deliver events
 * through the ModuleSession and learn the outcome from its reports and from the log entries of the
 * current thread. Entries pile up until they are taken, so a function empties them before it
 * delivers an event whose failure it will explain. The restores start from FetchList, whose order,
 * oldest first, decides which backup counts as the newest.
 */
#include "tools/vorn-host/operations/commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "backup/paths.h"
#include "host/tarnel/file.h"
#include "host/tarnel/sha256.h"
#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/driver/log_names.h"
#include "tools/vorn-host/store/store_check.h"

namespace Vorn::HostTool {

namespace {

// Returns the status along with printing, so a caller can end with one statement. PrepareCommand
// uses it for the message alone and returns false itself.
int UsageError(Output& output, const std::string& message) {
  output.PrintError("vorn-host: %s (see vorn-host --help)\n", message.c_str());
  return kExitUsage;
}

// The backups of a list report, oldest first; false when the report is not
// one.
bool ParseReport(const std::string& json, std::vector<ListedBackup>& backups) {
  // at and get throw when a field is missing or has another type, so one malformed element makes
  // the whole report fail. The vector may then hold the elements before it and must not be used.
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    backups.clear();
    // A report without a body is an empty list, not an error.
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

}  // namespace

// Why the event just delivered failed: the first entry it logged, which is the
// most specific one (the later ones only say that the event as a whole failed).
std::string ExplainFailure(const std::vector<CapturedEntry>& entries) {
  // Takes the first entry whose level is at least 5. When none reaches that level, the very first
  // entry is used, and without entries a fixed text, so the caller always has something to print.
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
  // The file is hashed in pieces of 65536 bytes, so its size does not decide how much memory is
  // used.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    uint32_t count = 0;
    if (!file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &count)) {
      return std::string();
    }
    // A successful read of no bytes is the end of the file; a failed read has already returned the
    // empty text above.
    if (count == 0) {
      break;
    }
    if (!hash.Update(buffer.data(), count)) {
      return std::string();
    }
  }
  // RunRestoreAll compares this text with the digests of the list character by character, so both
  // must be written in the same way.
  return hash.Final() ? hash.GetHexDigest(false) : std::string();
}

// Asks the module for its list; false when the event failed.
bool FetchList(ModuleSession& session, std::string& json, std::vector<ListedBackup>& backups) {
  // Reports and entries from earlier events are thrown away first. What is found afterwards then
  // belongs to this event, and a caller can pass the entries to ExplainFailure when this returns
  // false.
  session.Host().TakeReports();
  TakeThreadEntries();
  if (!session.Deliver(MakeListEvent())) {
    return false;
  }
  const std::vector<HostServices::Report> reports = session.Host().TakeReports();
  // An event can succeed without leaving a report; that counts as a failure too, since there is no
  // list to give.
  if (reports.empty()) {
    return false;
  }
  // The text is kept as it arrived. The names repaired below go only into backups, so list --json
  // still prints the module's own document.
  json = reports.back().json;
  if (!ParseReport(json, backups)) {
    return false;
  }
  // The report is JSON, which the module keeps valid UTF-8: a byte of a name
  // that is no UTF-8 arrives as U+FFFD. Such a name and path are read again,
  // as they are, from the backup's own container, so that a restore's target
  // and a match by path are the file's real ones.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (ListedBackup& backup : backups) {
    // Only entries with a replacement character cost a read of their container. A name that really
    // contains U+FFFD is read again too and simply comes out the same.
    if (backup.name.find(kReplacement) == std::string::npos &&
        backup.path.find(kReplacement) == std::string::npos) {
      continue;
    }
    Backup::Manager::FileMetadata record;
    Backup::Manager::ReadProblem problem;
    // The names are taken only when the container was read and its record carries the digest it
    // was looked up by. Otherwise the entry stays as reported, so one unreadable container does
    // not spoil the list.
    if (Backup::Manager::ReadContainer(Backup::JoinPath(StoreBackupDirectory(), backup.sha256),
                                       std::numeric_limits<uint64_t>::max(), record, problem) &&
        record.sha256 == backup.sha256) {
      backup.name = record.originalName;
      backup.path = record.originalPath;
    }
  }
  return true;
}

// The list, backup and check commands all get the directory here, so they look at the same store.
std::string StoreBackupDirectory() { return Backup::JoinPath("${P}", "backup"); }

bool IsReadOnlyCommand(const std::string& name) {
  return name == "list" || name == "restore" || name == "restore-all" || name == "check";
}

// The stamp's file part means something only when exists is true. An empty digest is answered
// without a lookup, since the path would otherwise name the directory itself.
ContainerStamp StampOf(const std::string& backupDirectory, const std::string& digest) {
  ContainerStamp stamp;
  stamp.exists = !digest.empty() && ReadFileStamp(backupDirectory + "/" + digest, stamp.file);
  return stamp;
}

// Tells a backup that was already there from one just written. The before values must be taken
// ahead of the event. The answer is yes only if the digest is the same, the container existed, and
// it is still the same file with the same change time to the nanosecond; a container that was
// written again in between gives no.
bool FoundHeld(const std::string& backupDirectory, const std::string& digestBefore,
               const ContainerStamp& before, const std::string& digestAfter) {
  if (!before.exists || digestBefore.empty() || digestBefore != digestAfter) {
    return false;
  }
  const ContainerStamp after = StampOf(backupDirectory, digestAfter);
  return after.exists && after.file.SameFile(before.file) &&
         after.file.changedSeconds == before.file.changedSeconds &&
         after.file.changedNanoseconds == before.file.changedNanoseconds;
}

namespace {

int RunBackup(ModuleSession& session, const std::vector<std::string>& arguments, Output& output) {
  // Prepared form: --pid N FILE...
  if (arguments.size() < 3 || arguments[0] != "--pid") {
    return UsageError(output, "backup needs at least one file");
  }
  // PrepareCommand writes this text with std::to_string from a checked number, so it is not
  // checked again here.
  const auto processId = static_cast<uint32_t>(std::strtoul(arguments[1].c_str(), nullptr, 10));
  const std::string backupDirectory = StoreBackupDirectory();
  int status = kExitOk;
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::string& path = arguments[i];
    // Looked at between files, so a file already begun is finished first. With --pid, its number
    // and three files there are five arguments; an interruption before the second file has i at 3
    // and reports two files not backed up.
    if (Interrupted()) {
      output.Print("interrupted: %zu file%s not backed up\n", arguments.size() - i,
                   arguments.size() - i == 1 ? "" : "s");
      return kExitEventFailed;
    }
    const BackupResult result = BackUpFile(session, path, processId, backupDirectory);
    if (result.outcome == BackupOutcome::kBackedUp ||
        result.outcome == BackupOutcome::kAlreadyHeld) {
      output.Print("%s  %s  %s\n",
                   result.outcome == BackupOutcome::kAlreadyHeld ? "already held" : "backed up ",
                   result.digest.empty() ? "(digest unknown)" : result.digest.c_str(),
                   Shown(path).c_str());
    } else {
      output.Print("not backed up  %s: %s\n", Shown(path).c_str(), result.reason.c_str());
      // One failure does not stop the others; it is only remembered for the exit status.
      status = kExitEventFailed;
    }
  }
  return status;
}

int RunList(ModuleSession& session, const std::vector<std::string>& arguments, Output& output) {
  const bool json = !arguments.empty() && arguments[0] == "--json";
  std::string document;
  std::vector<ListedBackup> backups;
  if (!FetchList(session, document, backups)) {
    output.PrintError("vorn-host: the list could not be had: %s\n",
                      ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  // Comes after the fetch, so a failed list gives the same error and status in both forms.
  if (json) {
    output.Print("%s\n", document.c_str());
    return kExitOk;
  }
  if (backups.empty()) {
    output.Print("no backups\n");
    return kExitOk;
  }
  // The first column is 64 wide, the length of a whole digest, and the rows below use the same
  // widths.
  output.Print("%-64s  %12s  %-24s  %s\n", "DIGEST", "SIZE", "NAME", "PATH");
  uint64_t total = 0;
  for (const ListedBackup& backup : backups) {
    output.Print("%-64s  %12llu  %-24s  %s\n", backup.sha256.c_str(),
                 static_cast<unsigned long long>(backup.size), Shown(backup.name).c_str(),
                 Shown(backup.path).c_str());
    total += backup.size;
  }
  output.Print("%zu backup%s, %llu bytes\n", backups.size(), backups.size() == 1 ? "" : "s",
               static_cast<unsigned long long>(total));
  return kExitOk;
}

// Works out where a restored file will lie, for the messages and the observer. The module is given
// only the digest and the folder and chooses the file name itself, so the two must agree.
std::string TargetOf(const std::string& destination, const std::string& name) {
  return PathText(FsPath(destination) / FsPath(name));
}

// Accepts lower case only, so Lower comes first. An empty text passes as well; the caller checks
// the length.
bool IsHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The backup that a restore names: the one whose digest begins with `key`, or
// with `byPath` the newest backup of the original path `key`. False with the
// reason in `output` and the status in `status`.
bool ChooseBackup(const std::vector<ListedBackup>& backups, const std::string& key, bool byPath,
                  ListedBackup& chosen, Output& output, int& status) {
  if (byPath) {
    // The list is oldest first, so the search runs from the end and stops at the newest match. The
    // path must be equal byte for byte.
    const auto newest =
        std::find_if(backups.rbegin(), backups.rend(),
                     [&key](const ListedBackup& backup) { return backup.path == key; });
    if (newest == backups.rend()) {
      output.Print("not restored  %s: the store holds no backup of that path\n",
                   Shown(key).c_str());
      status = kExitEventFailed;
      return false;
    }
    chosen = *newest;
    return true;
  }
  // Holds pointers into backups, which stays unchanged while they are in use.
  std::vector<const ListedBackup*> matches;
  for (const ListedBackup& backup : backups) {
    // Compares only as many characters as the key has, so a whole digest and a beginning take the
    // same way. The key 0123abcd matches each digest that starts with those eight digits.
    if (backup.sha256.compare(0, key.size(), key) == 0) {
      matches.push_back(&backup);
    }
  }
  if (matches.empty()) {
    output.Print("not restored  %s: %s\n", Shown(key).c_str(),
                 key.size() == kDigestDigits ? "no backup with that digest"
                                             : "no backup's digest begins with it");
    status = kExitEventFailed;
    return false;
  }
  // Picking one of several would be a guess, so all of them are shown with their paths. The status
  // is that of a usage error, since a longer key settles it, unlike a backup that is not there.
  if (matches.size() > 1) {
    output.PrintError("vorn-host: %s is the beginning of %zu digests; give more of it:\n",
                      Shown(key).c_str(), matches.size());
    for (const ListedBackup* match : matches) {
      output.PrintError("  %s  %s\n", match->sha256.c_str(), Shown(match->path).c_str());
    }
    status = kExitUsage;
    return false;
  }
  chosen = *matches.front();
  return true;
}

int RunRestore(ModuleSession& session, const std::vector<std::string>& arguments, Output& output,
               RestoreObserver* observer) {
  // Prepared form: DIGEST DIR, or --path ORIGINAL DIR.
  const bool byPath = arguments.size() == 3 && arguments[0] == "--path";
  // Three texts count only when the first is --path; otherwise there must be exactly two.
  if (arguments.size() != (byPath ? 3u : 2u)) {
    return UsageError(output, "restore needs a digest and a directory");
  }
  const std::string& key = arguments[byPath ? 1 : 0];
  const std::string& destination = arguments.back();
  std::string document;
  std::vector<ListedBackup> backups;
  // The list is needed even for a whole digest: it supplies the name for the target and turns a
  // beginning or a path into the full digest that the event takes.
  if (!FetchList(session, document, backups)) {
    output.Print("not restored  %s: the list could not be had: %s\n", Shown(key).c_str(),
                 ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  ListedBackup chosen;
  int status = kExitOk;
  if (!ChooseBackup(backups, key, byPath, chosen, output, status)) {
    return status;
  }
  const std::string target = TargetOf(destination, chosen.name);
  // The observer hears of the target before the event, while the file there is still as it was. It
  // may be null.
  if (observer != nullptr) {
    observer->WillRestore(target);
  }
  // FetchList has logged entries of its own. Left in place, they could be reported as the reason
  // for a failed restore.
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreOneEvent(chosen.sha256, destination))) {
    output.Print("not restored  %s: %s\n", chosen.sha256.c_str(),
                 ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  output.Print("restored  %s\n", Shown(target).c_str());
  return kExitOk;
}

// The reason of each failed single restore of a restore-all, in order: each
// one logs its reason and then one warning of its own.
std::vector<std::string> RestoreAllFailures(const std::vector<CapturedEntry>& entries) {
  // The warning closes a group: the entries before it belong to the restore that failed. From A,
  // warning, B, C, warning come two reasons, one out of A and one out of B and C. Entries after
  // the last warning belong to no failure and are dropped.
  std::vector<std::string> reasons;
  std::vector<CapturedEntry> pending;
  for (const CapturedEntry& entry : entries) {
    if (IsPoint(entry.numbers, LogPoint::kRestoreAllOneFailed)) {
      reasons.push_back(ExplainFailure(pending));
      pending.clear();
    } else {
      pending.push_back(entry);
    }
  }
  return reasons;
}

int RunRestoreAll(ModuleSession& session, const std::vector<std::string>& arguments, Output& output,
                  RestoreObserver* observer) {
  if (arguments.size() != 1) {
    return UsageError(output, "restore-all needs a directory");
  }
  const std::string& destination = arguments[0];
  std::string document;
  std::vector<ListedBackup> backups;
  FetchList(session, document, backups);
  // One event restores everything, so there is no moment between the files; all the targets have
  // to be announced beforehand.
  if (observer != nullptr) {
    for (const ListedBackup& backup : backups) {
      observer->WillRestore(TargetOf(destination, backup.name));
    }
  }
  TakeThreadEntries();
  // A false result means that the event as a whole failed. Single files that failed are found in
  // the log entries taken below.
  if (!session.Deliver(MakeRestoreAllEvent(destination))) {
    output.Print("restore-all failed: %s\n", ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  const std::vector<std::string> reasons = RestoreAllFailures(TakeThreadEntries());

  // Backups of one name share one target: the last one restored wins. What
  // each target holds now tells which backup it is; one whose content is not
  // there was either replaced by a later one of the same name or failed.
  std::map<std::string, std::string> held;  // target -> digest of what it holds
  for (const ListedBackup& backup : backups) {
    const std::string target = TargetOf(destination, backup.name);
    // Each target is read and hashed once, however many backups share its name. A target that
    // cannot be read holds the empty text, which matches no backup's digest.
    if (held.count(target) == 0) {
      held[target] = DigestOfFile(target);
    }
  }
  std::vector<size_t> missing;
  std::vector<bool> replaced(backups.size(), false);
  for (size_t i = 0; i < backups.size(); ++i) {
    const std::string target = TargetOf(destination, backups[i].name);
    if (held[target] == backups[i].sha256) {
      continue;
    }
    // Looks only at later entries, because a backup can be overwritten only by one restored after
    // it. If entries 0 and 1 are both a.txt and the target holds the digest of 1, then 0 was
    // replaced. If it still holds the digest of 0, then 1 is missing.
    for (size_t j = i + 1; j < backups.size() && !replaced[i]; ++j) {
      replaced[i] = backups[j].name == backups[i].name && held[target] == backups[j].sha256;
    }
    if (!replaced[i]) {
      missing.push_back(i);
    }
  }
  size_t replacedCount = 0;
  // Moves on by one for each missing backup, so reasons and missing backups are paired in order.
  // It is used only when both counts are equal, which also keeps it in range.
  size_t next = 0;
  for (size_t i = 0; i < backups.size(); ++i) {
    const std::string target = TargetOf(destination, backups[i].name);
    if (held[target] == backups[i].sha256) {
      output.Print("restored  %s\n", Shown(target).c_str());
    } else if (replaced[i]) {
      ++replacedCount;
      output.Print("replaced  %s  %s: a later backup of the same name was restored over it\n",
                   Shown(target).c_str(), backups[i].sha256.c_str());
    } else {
      // The failures come in index order; when they are as many as the
      // backups found missing, each one's reason is known.
      const std::string reason =
          missing.size() == reasons.size() ? reasons[next++] : "see the log (--log text)";
      output.Print("not restored  %s  %s: %s\n", Shown(target).c_str(), backups[i].sha256.c_str(),
                   reason.c_str());
    }
  }
  // Counts what the module logged as failed, so a replaced backup still counts as restored. Three
  // backups of which one was replaced give 3 of 3, with the replaced one named after it.
  const size_t failures = reasons.size();
  // The sizes are unsigned: with more failures than listed backups the difference would wrap
  // around to a huge number.
  const size_t restored = backups.size() >= failures ? backups.size() - failures : 0;
  output.Print("%zu of %zu backup%s restored into %s", restored, backups.size(),
               backups.size() == 1 ? "" : "s", Shown(destination).c_str());
  if (replacedCount != 0) {
    output.Print(
        "; %zu replaced by a later backup of the same name (restore-all --tree keeps "
        "each)",
        replacedCount);
  }
  output.Print("\n");
  return failures == 0 ? kExitOk : kExitEventFailed;
}

// The folder components of an original path, below its root; false when the
// path has no file name or a component no folder below the root may be named.
bool FolderComponents(const std::string& originalPath, std::vector<std::string>& components) {
  components.clear();
  size_t start = 0;
  // Splits at each separator of the platform. /home/a/b.txt gives an empty piece, home, a and
  // b.txt; the empty one is skipped and the last removed, which leaves home and a. A file right
  // below the root leaves no folders, which is still a success.
  while (start <= originalPath.size()) {
    // After the last separator find_first_of returns npos; min turns that into the end of the
    // text. The last piece is then taken whole, and the next start lies beyond the end, which
    // stops the loop.
    const size_t separator =
        std::min(originalPath.find_first_of(FolderSeparators(), start), originalPath.size());
    std::string component = originalPath.substr(start, separator - start);
    if (!component.empty()) {
      // The flag says whether the piece stands at the very beginning of the path. The file name
      // goes through this check as well, although it is removed afterwards.
      if (!FolderNameOf(component, start == 0)) {
        return false;
      }
      components.push_back(component);
    }
    start = separator + 1;
  }
  // Reached by an empty path or one made of separators alone.
  if (components.empty()) {
    return false;
  }
  components.pop_back();  // the file name: the restore writes under the backup's own name
  return true;
}

// restore-all --tree DIR: the newest backup of each original path, restored
// one by one (event 401) into DIR at its original folder path.
int RunRestoreTree(ModuleSession& session, const std::string& root, Output& output,
                   RestoreObserver* observer) {
  std::error_code error;
  // With the error code the call does not throw; a folder that cannot be examined counts as no
  // directory.
  if (!std::filesystem::is_directory(FsPath(root), error)) {
    output.Print("restore-all failed: %s is no directory\n", Shown(root).c_str());
    return kExitEventFailed;
  }
  std::string document;
  std::vector<ListedBackup> backups;
  if (!FetchList(session, document, backups)) {
    output.Print("restore-all failed: the list could not be had: %s\n",
                 ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  std::map<std::string, size_t> newest;  // original path -> its newest backup
  for (size_t i = 0; i < backups.size(); ++i) {
    // Later entries overwrite earlier ones, and the list is oldest first, so the last index stays.
    // For the paths p, q, p the map ends with 2 for p and 1 for q, and the loop below restores
    // entry 1 and then entry 2.
    newest[backups[i].path] = i;
  }
  size_t restored = 0;
  size_t chosen = 0;
  for (size_t i = 0; i < backups.size(); ++i) {
    const ListedBackup& backup = backups[i];
    if (newest[backup.path] != i) {
      continue;
    }
    if (Interrupted()) {
      output.Print("interrupted: the other backups are not restored\n");
      break;
    }
    // Counted before the path and the folder are checked, so a backup that fails at either one
    // lowers the share restored. Older backups of the same path never get here and are not part of
    // the total.
    ++chosen;
    std::vector<std::string> components;
    std::string why;
    if (!FolderComponents(backup.path, components)) {
      output.Print("not restored  %s  %s: its original path would lead out of %s\n",
                   Shown(backup.path).c_str(), backup.sha256.c_str(), Shown(root).c_str());
      continue;
    }
    // An empty result means that the folder could not be had, with the reason in why. This is done
    // for each backup, since each may have a folder of its own.
    const std::string folder = MakeTreeFolder(root, components, why);
    if (folder.empty()) {
      output.Print("not restored  %s  %s: %s\n", Shown(backup.path).c_str(), backup.sha256.c_str(),
                   Shown(why).c_str());
      continue;
    }
    const std::string target = TargetOf(folder, backup.name);
    if (observer != nullptr) {
      observer->WillRestore(target);
    }
    // Emptied for each backup, so that a failure is explained by its own entries and not by those
    // of the one before.
    TakeThreadEntries();
    if (!session.Deliver(MakeRestoreOneEvent(backup.sha256, folder))) {
      output.Print("not restored  %s  %s: %s\n", Shown(target).c_str(), backup.sha256.c_str(),
                   ExplainFailure(TakeThreadEntries()).c_str());
      continue;
    }
    ++restored;
    output.Print("restored  %s\n", Shown(target).c_str());
  }
  output.Print(
      "%zu of %zu backup%s restored into %s at their original folders (the newest of "
      "each path)\n",
      restored, chosen, chosen == 1 ? "" : "s", Shown(root).c_str());
  return restored == chosen ? kExitOk : kExitEventFailed;
}

bool ParseProcessId(const std::string& text, uint32_t& processId) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value around, so the sign is checked separately. A
  // number too large for 64 bits comes back as the largest value and fails the range test. For 12x
  // the end pointer stops at the x.
  if (text.empty() || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') {
    return false;
  }
  processId = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

namespace {

// The module copies no file through a link (on Windows: in its last
// component). A link that the user names on the command line, or a folder
// link on the way to the file named, is plainly meant for what it points to:
// that file is backed up instead, and the user is told.
std::string ResolveNamedLink(const std::string& path, Output& output) {
  std::string target;
  if (!ResolveSymbolicLink(path, target)) {
    return path;  // no link, or a dangling one: the module says why it is not backed up
  }
  std::error_code error;
  // Only chooses the wording: the path may itself be the link, or merely lie below one.
  // symlink_status looks at the path without following it in its last component.
  const bool itself =
      std::filesystem::is_symlink(std::filesystem::symlink_status(FsPath(path), error));
  // Both formats take the path as named and then the resolved one, so the arguments fit either.
  output.Print(itself ? "%s is a symbolic link; backing up the file it points to, %s\n"
                      : "%s lies below a symbolic link; backing up the file at %s\n",
               Shown(path).c_str(), Shown(target).c_str());
  return target;
}

}  // namespace

// The command must hold at least its name. It is replaced only at the very end, so after a false
// return it is as it was, and the reason has been printed. In the folder /w, backup a.txt --pid 12
// becomes backup --pid 12 /w/a.txt when no link is involved.
bool PrepareCommand(std::vector<std::string>& command, Output& output) {
  const std::string name = command.front();
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  std::vector<std::string> prepared = {name};
  if (name == "backup") {
    // The parent process stands as the writer unless --pid names another. The option may come
    // before, between or after the files, and the last one given counts for all of them.
    uint32_t processId = ParentProcessId();
    std::vector<std::string> files;
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == "--pid") {
        if (i + 1 == arguments.size()) {
          UsageError(output, "--pid needs a process id");
          return false;
        }
        if (!ParseProcessId(arguments[i + 1], processId)) {
          UsageError(output, "--pid needs a process id from 0 to 4294967295");
          return false;
        }
        // Steps over the number, which would otherwise be taken for a file.
        ++i;
      } else {
        // Made absolute first, so the prepared command no longer depends on the current directory.
        files.push_back(ResolveNamedLink(Absolute(arguments[i]), output));
      }
    }
    if (files.empty()) {
      UsageError(output, "backup needs at least one file");
      return false;
    }
    // Written even when the user gave no id, since RunBackup expects the option and its number in
    // front of the files.
    prepared.push_back("--pid");
    prepared.push_back(std::to_string(processId));
    prepared.insert(prepared.end(), files.begin(), files.end());
  } else if (name == "list" || name == "check") {
    for (const std::string& argument : arguments) {
      if (argument != "--json") {
        UsageError(output, name + " takes only --json, not " + argument);
        return false;
      }
    }
    prepared.insert(prepared.end(), arguments.begin(), arguments.end());
  } else if (name == "restore") {
    if (arguments.size() == 3 && arguments[0] == "--path") {
      prepared.push_back("--path");
      prepared.push_back(Absolute(arguments[1]));
    } else if (arguments.size() == 2) {
      // Digests are listed in lower case and compared by character, so a digest typed in capitals
      // is lowered here. The error below still quotes what the user typed.
      const std::string digest = Lower(arguments[0]);
      if (digest.size() < kMinimumDigestPrefix || digest.size() > kDigestDigits || !IsHex(digest)) {
        UsageError(output, "restore needs a digest, or at least its first " +
                               std::to_string(kMinimumDigestPrefix) + " hex digits, not " +
                               arguments[0]);
        return false;
      }
      prepared.push_back(digest);
    } else {
      UsageError(output, "restore needs a digest and a directory (or --path ORIGINAL DIR)");
      return false;
    }
    // The folder is the last argument in both forms, with or without --path.
    prepared.push_back(Absolute(arguments.back()));
  } else if (name == "restore-all") {
    const bool tree = arguments.size() == 2 && arguments[0] == "--tree";
    if (arguments.size() != (tree ? 2u : 1u)) {
      UsageError(output, "restore-all needs a directory (or --tree DIR)");
      return false;
    }
    if (tree) {
      prepared.push_back("--tree");
    }
    prepared.push_back(Absolute(arguments.back()));
  } else {
    UsageError(output, "unknown command " + name);
    return false;
  }
  command = std::move(prepared);
  return true;
}

// Expects the form that PrepareCommand leaves. The functions below check the number of their
// arguments again, but not whether the paths are absolute or the digest is well formed.
int RunCommand(ModuleSession& session, const std::vector<std::string>& command, Output& output,
               RestoreObserver* observer) {
  if (command.empty()) {
    return UsageError(output, "no command given");
  }
  const std::string& name = command.front();
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  if (name == "backup") {
    return RunBackup(session, arguments, output);
  }
  if (name == "list") {
    return RunList(session, arguments, output);
  }
  if (name == "restore") {
    return RunRestore(session, arguments, output, observer);
  }
  if (name == "restore-all") {
    // The tree form delivers one event for each chosen backup, while the plain form leaves all of
    // them to a single event; hence the separate functions.
    if (arguments.size() == 2 && arguments[0] == "--tree") {
      return RunRestoreTree(session, arguments[1], output, observer);
    }
    return RunRestoreAll(session, arguments, output, observer);
  }
  if (name == "check") {
    // Delivers no event: the check gets the store's directory and takes only its limits from the
    // session's settings.
    return RunCheck(StoreBackupDirectory(), LimitsOf(session.Settings()),
                    !arguments.empty() && arguments[0] == "--json", output);
  }
  return UsageError(output, "unknown command " + name);
}

}  // namespace Vorn::HostTool

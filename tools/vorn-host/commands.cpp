/*
 * Carries out backup, list, restore and restore-all by delivering events to a module session and
 * turning the results into text and an exit code. PrepareCommand checks a command and rewrites it
 * into a form that no longer depends on the caller's directory or parent process; RunCommand then
 * hands it to the function for its name. Results come from Deliver, from the reports the session's
 * host collects and from the thread's captured log entries. Those entries pile up across events,
 * so they are taken and dropped before an event whose failure is to be explained.
 */
#include "tools/vorn-host/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/tarnel/file.h"
#include "host/tarnel/sha256.h"
#include "tools/vorn-host/log_names.h"

namespace Vorn::HostTool {

namespace {

// Checked like printf at every caller, which hands its own format on.
__attribute__((format(printf, 2, 0))) void Append(std::string& target, const char* format,
                                                  va_list arguments) {
  // The arguments are gone through twice, once to measure and once to write. A va_list cannot be
  // used again after a pass, so the measuring works on a copy.
  va_list copy;
  va_copy(copy, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative size is a formatting error and zero is an empty text; in both cases the target
  // stays as it was.
  if (size <= 0) {
    return;
  }
  const size_t start = target.size();
  // vsnprintf also writes a closing NUL, so one more byte is made than is kept. Adding "ab" to a
  // text of 3 grows it to 6 and then cuts it to 5.
  target.resize(start + static_cast<size_t>(size) + 1);
  std::vsnprintf(target.data() + start, static_cast<size_t>(size) + 1, format, arguments);
  target.resize(start + static_cast<size_t>(size));
}

// Hands back the exit code so that a Run function can report and return in one statement;
// PrepareCommand ignores it and returns false instead.
int UsageError(Output& output, const std::string& message) {
  output.PrintError("vorn-host: %s (see vorn-host --help)\n", message.c_str());
  return kExitUsage;
}

// The backups of a list report, oldest first; false when the report is not
// one.
bool ParseReport(const std::string& json, std::vector<ListedBackup>& backups) {
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    backups.clear();
    // A report without a body counts as a valid list with no backups, not as an error.
    if (!document.contains("body")) {
      return true;
    }
    // at and get throw on a missing key or a wrong type, which ends in the handler below. The
    // entries read until then stay in the vector, so its content means nothing after false.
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

// The text is added to a string and not printed, which lets the same command code serve a caller
// that sends the output elsewhere, as the control socket does.
void Output::Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(out, format, arguments);
  va_end(arguments);
}

void Output::PrintError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Append(err, format, arguments);
  va_end(arguments);
}

// The path is taken relative to the current directory and tidied as text, without following
// symbolic links: in /home/u, "../x" becomes "/home/x". If the current directory cannot be had,
// the path comes back unchanged.
std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Why the event just delivered failed: the first entry it logged, which is the
// most specific one (the later ones only say that the event as a whole failed).
std::string ExplainFailure(const std::vector<CapturedEntry>& entries) {
  // Entries below level 5 are passed over at first. If none reaches it, the very first entry is
  // described after all, so a reason is given whenever something was logged.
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
  // Reading in pieces of 64 KiB keeps the memory use the same for a file of any size.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    uint32_t count = 0;
    // A read that fails midway gives an empty text, so the digest of half a file is not mistaken
    // for that of the whole.
    if (!file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &count)) {
      return std::string();
    }
    // A read that succeeds with no bytes is the end of the file. An empty file gets here at once
    // and still has a digest, that of no data.
    if (count == 0) {
      break;
    }
    hash.Update(buffer.data(), count);
  }
  return hash.Final() ? hash.GetHexDigest(false) : std::string();
}

// Asks the module for its list; false when the event failed.
bool FetchList(ModuleSession& session, std::string& json, std::vector<ListedBackup>& backups) {
  // Reports and entries left from earlier events are dropped, so that what is taken after the
  // delivery belongs to this one.
  session.Host().TakeReports();
  TakeThreadEntries();
  if (!session.Deliver(MakeListEvent())) {
    return false;
  }
  const std::vector<HostObject::Report> reports = session.Host().TakeReports();
  // An event can succeed without leaving a report, which counts as a failure here; when there are
  // several, the last one is used.
  if (reports.empty()) {
    return false;
  }
  json = reports.back().json;
  return ParseReport(json, backups);
}

namespace {

int RunBackup(ModuleSession& session, const std::vector<std::string>& arguments, Output& output) {
  // Prepared form: --pid N FILE...
  if (arguments.size() < 3 || arguments[0] != "--pid") {
    return UsageError(output, "backup needs at least one file");
  }
  // PrepareCommand checks the number and writes it back in decimal. Text that is no number would
  // become 0 here.
  const auto processId = static_cast<uint32_t>(std::strtoul(arguments[1].c_str(), nullptr, 10));
  // One failed file sets the status but does not stop the loop, so the files after it are still
  // tried.
  int status = kExitOk;
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::string& path = arguments[i];
    // What the store held before tells a new backup from content held already.
    std::string document;
    std::vector<ListedBackup> held;
    // The list is fetched anew for each file because the file before it may have added the same
    // content: of two equal new files in one command, the second is reported as already held.
    FetchList(session, document, held);
    // Drops what fetching the list logged, which ExplainFailure could otherwise give as the reason
    // for a failed backup.
    TakeThreadEntries();
    if (session.Deliver(MakeFileChangeEvent(path, processId))) {
      const std::string digest = DigestOfFile(path);
      const bool duplicate =
          std::any_of(held.begin(), held.end(),
                      [&digest](const ListedBackup& backup) { return backup.sha256 == digest; });
      output.Print("%s  %s  %s\n", duplicate ? "already held" : "backed up ",
                   digest.empty() ? "(digest unknown)" : digest.c_str(), path.c_str());
    } else {
      output.Print("not backed up  %s: %s\n", path.c_str(),
                   ExplainFailure(TakeThreadEntries()).c_str());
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
  if (json) {
    // The module's report goes out unchanged, also when it lists nothing, so a program reading it
    // does not meet the "no backups" text.
    output.Print("%s\n", document.c_str());
    return kExitOk;
  }
  if (backups.empty()) {
    output.Print("no backups\n");
    return kExitOk;
  }
  // The first column is 64 wide, the length of a SHA-256 in hexadecimal; the rows below repeat
  // these widths and have to change with them.
  output.Print("%-64s  %12s  %-24s  %s\n", "DIGEST", "SIZE", "NAME", "PATH");
  uint64_t total = 0;
  for (const ListedBackup& backup : backups) {
    output.Print("%-64s  %12llu  %-24s  %s\n", backup.sha256.c_str(),
                 static_cast<unsigned long long>(backup.size), backup.name.c_str(),
                 backup.path.c_str());
    total += backup.size;
  }
  output.Print("%zu backup%s, %llu bytes\n", backups.size(), backups.size() == 1 ? "" : "s",
               static_cast<unsigned long long>(total));
  return kExitOk;
}

std::string TargetOf(const std::string& destination, const std::string& name) {
  return (std::filesystem::path(destination) / name).string();
}

int RunRestore(ModuleSession& session, const std::vector<std::string>& arguments, Output& output,
               RestoreObserver* observer) {
  if (arguments.size() != 2) {
    return UsageError(output, "restore needs a digest and a directory");
  }
  const std::string& digest = arguments[0];
  const std::string& destination = arguments[1];
  std::string document;
  std::vector<ListedBackup> backups;
  // The restore itself goes by the digest; the list just supplies the file name for the observer
  // and the closing line. A digest that is not listed is still delivered, and then the module
  // decides.
  FetchList(session, document, backups);
  std::string name = "(unknown name)";
  for (const ListedBackup& backup : backups) {
    if (backup.sha256 == digest) {
      name = backup.name;
      // The observer hears of the path ahead of the delivery, so it knows the target before the
      // file is written.
      if (observer != nullptr) {
        observer->WillRestore(TargetOf(destination, name));
      }
      break;
    }
  }
  TakeThreadEntries();
  if (!session.Deliver(MakeRestoreOneEvent(digest, destination))) {
    output.Print("not restored  %s: %s\n", digest.c_str(),
                 ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  output.Print("restored  %s\n", TargetOf(destination, name).c_str());
  return kExitOk;
}

int RunRestoreAll(ModuleSession& session, const std::vector<std::string>& arguments,
                  Output& output, RestoreObserver* observer) {
  if (arguments.size() != 1) {
    return UsageError(output, "restore-all needs a directory");
  }
  const std::string& destination = arguments[0];
  std::string document;
  std::vector<ListedBackup> backups;
  FetchList(session, document, backups);
  if (observer != nullptr) {
    for (const ListedBackup& backup : backups) {
      observer->WillRestore(TargetOf(destination, backup.name));
    }
  }
  TakeThreadEntries();
  // False here means that the event as a whole failed. Files that could not be restored within an
  // event that succeeded are found through the log entries below.
  if (!session.Deliver(MakeRestoreAllEvent(destination))) {
    output.Print("restore-all failed: %s\n", ExplainFailure(TakeThreadEntries()).c_str());
    return kExitEventFailed;
  }
  // A failed single restore logs one warning of its own (line 297) after the
  // reason; count those.
  size_t failures = 0;
  // An entry counts when both its file id and its line match, so the two numbers have to follow
  // the module's source whenever that log statement moves.
  for (const CapturedEntry& entry : TakeThreadEntries()) {
    if (entry.numbers.fileId == 0xC642E257 && entry.numbers.line == 297) {
      ++failures;
    }
  }
  for (const ListedBackup& backup : backups) {
    const std::string target = TargetOf(destination, backup.name);
    // Each target is hashed again and gets a line when its content is that of the backup. The
    // total below comes from the log entries and not from these lines.
    if (DigestOfFile(target) == backup.sha256) {
      output.Print("restored  %s\n", target.c_str());
    }
  }
  // The sizes are unsigned, so a plain subtraction could wrap. Three backups with one failure give
  // 2; no listed backups with one failure give 0 and not a huge number.
  const size_t restored = backups.size() >= failures ? backups.size() - failures : 0;
  output.Print("%zu of %zu backup%s restored into %s\n", restored, backups.size(),
               backups.size() == 1 ? "" : "s", destination.c_str());
  return failures == 0 ? kExitOk : kExitEventFailed;
}

bool ParseProcessId(const std::string& text, uint32_t& processId) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The whole text has to be digits up to the end, so "12x" is refused. strtoull takes a minus
  // sign and wraps the value, hence the test for it. A number too big even for strtoull comes back
  // as its maximum and fails the range test. processId is left alone on false.
  if (text.empty() || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') {
    return false;
  }
  processId = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

// Has to run in the process the user started, since the parent process id and the current
// directory are read here. The command must not be empty. It is replaced in the last step, so
// after false it still is what the caller passed.
bool PrepareCommand(std::vector<std::string>& command, Output& output) {
  const std::string name = command.front();
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  std::vector<std::string> prepared = {name};
  if (name == "backup") {
    // Without --pid the change is put down to the process that started this one.
    uint32_t processId = static_cast<uint32_t>(getppid());
    std::vector<std::string> files;
    for (size_t i = 0; i < arguments.size(); ++i) {
      // The option may stand anywhere among the files, and the last one counts. In /w, "backup a
      // --pid 7 b" becomes "backup --pid 7 /w/a /w/b".
      if (arguments[i] == "--pid") {
        if (i + 1 == arguments.size()) {
          UsageError(output, "--pid needs a process id");
          return false;
        }
        if (!ParseProcessId(arguments[i + 1], processId)) {
          UsageError(output, "--pid needs a process id from 0 to 4294967295");
          return false;
        }
        ++i;
      } else {
        files.push_back(Absolute(arguments[i]));
      }
    }
    if (files.empty()) {
      UsageError(output, "backup needs at least one file");
      return false;
    }
    prepared.push_back("--pid");
    prepared.push_back(std::to_string(processId));
    prepared.insert(prepared.end(), files.begin(), files.end());
  } else if (name == "list") {
    for (const std::string& argument : arguments) {
      if (argument != "--json") {
        UsageError(output, "list takes only --json, not " + argument);
        return false;
      }
    }
    prepared.insert(prepared.end(), arguments.begin(), arguments.end());
  } else if (name == "restore") {
    if (arguments.size() != 2) {
      UsageError(output, "restore needs a digest and a directory");
      return false;
    }
    // The digest is passed on as given; a wrong one shows when the restore is run.
    prepared.push_back(arguments[0]);
    prepared.push_back(Absolute(arguments[1]));
  } else if (name == "restore-all") {
    if (arguments.size() != 1) {
      UsageError(output, "restore-all needs a directory");
      return false;
    }
    prepared.push_back(Absolute(arguments[0]));
  } else {
    UsageError(output, "unknown command " + name);
    return false;
  }
  command = std::move(prepared);
  return true;
}

// Expects the form PrepareCommand makes: a backup without --pid in front is answered with a usage
// error even if it names files. The observer is handed to the two restores alone and may be null.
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
    return RunRestoreAll(session, arguments, output, observer);
  }
  return UsageError(output, "unknown command " + name);
}

}  // namespace Vorn::HostTool

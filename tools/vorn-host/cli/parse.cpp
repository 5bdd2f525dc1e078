/*
 * Turns the words of a command line into a checked Command or WatchOptions, or into a line of
 * error text. ParseCommand looks up the name, takes out --at with its time, reads the remaining
 * words by the kind of command, and leaves the last say to CheckCommand. Paths are made absolute
 * before links in them are looked for, and a file to back up or a folder to restore into is
 * replaced by what a link leads to. ParseWatch goes through its words once, then tests what
 * depends on several of them. After a false return the result may be partly filled.
 */
#include "tools/vorn-host/cli/parse.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "host/tarnel/file_system.h"
#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    // A plain char above 0x7F can be negative, and tolower is undefined for negative values other
    // than EOF; hence the step through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The module copies no file through a link (on Windows: in its last
// component). A link that the user names on the command line, or a folder
// link on the way to the file named, is plainly meant for what it points to:
// that file is backed up instead, and the user is told.
std::string ResolveNamedLink(const std::string& path, Output& notes) {
  std::string target;
  if (!ResolveSymbolicLink(path, target)) {
    return path;  // no link, or a dangling one: the backup says why it is not backed up
  }
  std::error_code error;
  // symlink_status does not follow the last component, so it tells a path that is a link from one
  // that only passes through a linked folder. Only the wording depends on it: a status that cannot
  // be read gives the second text.
  const bool itself =
      std::filesystem::is_symlink(std::filesystem::symlink_status(FsPath(path), error));
  notes.Print(itself ? "%s is a symbolic link; backing up the file it points to, %s\n"
                     : "%s lies below a symbolic link; backing up the file at %s\n",
              Shown(path).c_str(), Shown(target).c_str());
  return target;
}

// A restore writes into a folder it opens without following any link, so that
// nobody can swap a link in while it runs. A folder the user names through a
// link is meant as the folder it leads to: that one is restored into, and the
// user told; unless someone else owns the link, who could point it anywhere.
bool ResolveDestination(std::string& destination, Output& notes, std::string& error) {
  uint32_t owner = 0;
  // This must come before the resolving below: the resolved path no longer contains the link, so
  // its owner could not be found from it. An empty answer lets the destination through.
  const std::string link = LinkOfAnotherUserOnTheWay(destination, owner);
  if (!link.empty()) {
    error = destination + " leads through the symbolic link " + link + ", which user " +
            std::to_string(owner) + " owns; name the folder it leads to, if that is meant";
    return false;
  }
  std::string target;
  if (ResolveSymbolicLink(destination, target)) {
    notes.Print("%s leads through a symbolic link; restoring into %s\n", Shown(destination).c_str(),
                Shown(target).c_str());
    destination = target;
  }
  return true;
}

// Reads the word after the option at i. The bounds test comes first, so an option standing last
// fails instead of reading past the end. i is a copy, so the caller has to step over the number
// itself.
bool ParseCount(const std::vector<std::string>& words, size_t i, long low, long high,
                unsigned& value) {
  return i + 1 < words.size() && ParseNumber(words[i + 1], low, high, value);
}

}  // namespace

bool ParseNumber(const std::string& text, long low, long high, unsigned& value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // For an empty text strtol gives 0 and leaves end at the terminator, which would pass where low
  // is 0, so emptiness has its own test. 12x stops at the x and fails. A number too big for long
  // comes back as LONG_MAX, which is refused if high is smaller.
  if (text.empty() || *end != '\0' || number < low || number > high) {
    return false;
  }
  // low must not be negative, or a negative number would wrap around here; ParseWatch asks for 1
  // and 0.
  value = static_cast<unsigned>(number);
  return true;
}

bool ParseCommand(const std::vector<std::string>& words, Command& command, Output& notes,
                  std::string& error) {
  const CommandTraits* traits = words.empty() ? nullptr : FindCommand(words.front());
  // watch is refused like an unknown name, because ParseWatch reads its words.
  if (traits == nullptr || traits->kind == CommandKind::kWatch) {
    error = words.empty() ? "no command given" : "unknown command " + words.front();
    return false;
  }
  const std::string& name = words.front();
  command = Command{};
  command.kind = traits->kind;
  // --at TIME, wherever it stands, for the commands that take it.
  std::vector<std::string> arguments;
  for (size_t i = 1; i < words.size(); ++i) {
    // Taken out first so that the cases below can go by count and position: restore --path A --at
    // T D leaves --path, A and D, the three words that form needs. Where a time does not fit, it
    // is refused after the switch. If --at is repeated, the last time counts.
    if (words[i] != "--at") {
      arguments.push_back(words[i]);
      continue;
    }
    if (i + 1 == words.size() || !ParseTime(words[i + 1], command.atTime)) {
      error = "--at needs a time: 2026-12-31T15:04:05Z, a local 2026-12-31T15:04:05, or @SECONDS";
      return false;
    }
    command.at = true;
    ++i;
  }
  switch (traits->kind) {
    case CommandKind::kBackup:
      // Holds unless a --pid, before or after the files, replaces it.
      command.processId = ParentProcessId();
      for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--pid") {
          if (i + 1 == arguments.size()) {
            error = "--pid needs a process id";
            return false;
          }
          if (!ParseProcessId(arguments[i + 1], command.processId)) {
            error = "--pid needs a process id from 0 to 4294967295";
            return false;
          }
          ++i;
        } else {
          command.files.push_back(ResolveNamedLink(Absolute(arguments[i]), notes));
        }
      }
      break;
    case CommandKind::kList:
    case CommandKind::kCheck:
    case CommandKind::kIncidents:
      for (const std::string& argument : arguments) {
        if (argument != "--json") {
          error = name + " takes only --json, not " + argument;
          return false;
        }
        command.json = true;
      }
      break;
    case CommandKind::kRestore:
      // The form is told by the number of words and the first one, so --path and --incident must
      // stand in front and the directory last.
      if (arguments.size() == 3 && arguments[0] == "--path") {
        command.originalPath = Absolute(arguments[1]);
      } else if (arguments.size() == 3 && arguments[0] == "--incident") {
        if (!ParseIncidentNumber(arguments[1], command.incident)) {
          error = "--incident needs an incident number, as incidents lists them";
          return false;
        }
      } else if (arguments.size() == 2) {
        command.digest = Lower(arguments[0]);
      } else {
        error =
            "restore needs a digest and a directory (or --path ORIGINAL DIR, or --incident N DIR)";
        return false;
      }
      // back() has a word to return: the branches that get here have two or three arguments.
      command.destination = Absolute(arguments.back());
      if (!ResolveDestination(command.destination, notes, error)) {
        return false;
      }
      break;
    case CommandKind::kRestoreAll:
      // tree decides how many words are right: --tree D sets it and needs two, while A B leaves it
      // false, needs one and is refused.
      command.tree = arguments.size() == 2 && arguments[0] == "--tree";
      if (arguments.size() != (command.tree ? 2u : 1u)) {
        error = "restore-all needs a directory (or --tree DIR)";
        return false;
      }
      command.destination = Absolute(arguments.back());
      if (!ResolveDestination(command.destination, notes, error)) {
        return false;
      }
      break;
    case CommandKind::kRelease:
    case CommandKind::kKill:
      if (arguments.size() != 1 || !ParseIncidentNumber(arguments[0], command.incident)) {
        error = name + " needs the number of an incident, as incidents lists them";
        return false;
      }
      break;
    case CommandKind::kPrune:
      if (!arguments.empty()) {
        error = "prune takes nothing, not " + arguments.front();
        return false;
      }
      break;
    case CommandKind::kHistory:
      // The first word other than --json becomes the path; another one is refused because
      // originalPath is then filled. --json may stand on either side of it.
      for (const std::string& argument : arguments) {
        if (argument == "--json") {
          command.json = true;
        } else if (command.originalPath.empty()) {
          command.originalPath = Absolute(argument);
        } else {
          error = "history takes one path";
          return false;
        }
      }
      break;
    case CommandKind::kWatch:
      break;
  }
  // Tested only now because it depends on what the switch filled in: restore --incident 3 D --at T
  // leaves originalPath empty and is refused.
  if (command.at && !(command.kind == CommandKind::kRestore && !command.originalPath.empty()) &&
      !(command.kind == CommandKind::kRestoreAll && command.tree)) {
    error = "--at goes with restore --path and restore-all --tree";
    return false;
  }
  return CheckCommand(command, error);
}

bool ParseWatch(const std::vector<std::string>& words, WatchOptions& watch, std::string& error) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--threads") {
      // i++ hands over the option's own index and leaves i on the number, which the loop then
      // passes. With watch --threads 8 D, ParseCount gets 1, i becomes 2, and the next round
      // starts at D.
      if (!ParseCount(words, i++, 1, 256, watch.threads)) {
        error = "--threads needs a number from 1 to 256";
        return false;
      }
      continue;
    }
    if (words[i] == "--round") {
      if (!ParseCount(words, i++, 0, 86400, watch.roundSeconds)) {
        error = "--round needs a number of seconds from 0 to 86400";
        return false;
      }
      continue;
    }
    // Points at the option's own field, so one assignment serves all of these; null means the word
    // is something else. --no-detect stands apart because it clears its field.
    bool* const flag = words[i] == "--before-write"      ? &watch.beforeWrite
                       : words[i] == "--strict"          ? &watch.strict
                       : words[i] == "--deny-on-failure" ? &watch.denyOnFailure
                       : words[i] == "--on-read"         ? &watch.onRead
                       : words[i] == "--json"            ? &watch.json
                                                         : nullptr;
    if (flag != nullptr) {
      *flag = true;
      continue;
    }
    if (words[i] == "--no-detect") {
      watch.detect = false;
      continue;
    }
    // rfind with position 0 tests only the beginning of the word. A folder whose name starts with
    // two dashes has to be given as ./--name.
    if (words[i].rfind("--", 0) == 0) {
      error = "watch: unknown option " + words[i];
      return false;
    }
    const std::string directory = Absolute(words[i]);
    if (!Tarnel::OS::FileSystem::DirectoryExists(directory.c_str(), false)) {
      error = "watch: " + words[i] + " is no directory";
      return false;
    }
    watch.directories.push_back(directory);
  }
  // These tests wait for the end of the loop because options and folders may come in any order:
  // --strict may stand before --before-write.
  if (watch.directories.empty()) {
    error = "watch needs at least one directory";
    return false;
  }
  if (!watch.beforeWrite && (watch.strict || watch.denyOnFailure || watch.onRead)) {
    error = "--strict, --deny-on-failure and --on-read go with --before-write";
    return false;
  }
  return true;
}

}  // namespace Vorn::HostTool

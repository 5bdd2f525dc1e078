/*
 * Turns command texts into typed values and carries a whole Command between processes as a list of
 * texts. EncodeCommand writes the command's name followed by pairs of key and value. DecodeCommand
 * reads the pairs back, parses the numbers with the strict parsers here and ends in CheckCommand,
 * so a true result means that the fields also fit the command's kind. CheckCommand first refuses
 * fields that belong to another kind, then looks at those the kind itself needs. No state is kept
 * between calls; results go into the reference parameters.
 */
#include "tools/vorn-host/operations/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The keys of the socket's form, each with its value text.
constexpr const char* kJsonKey = "json";
constexpr const char* kProcessKey = "pid";
// The one key that may come more than once, one pair for each file to back up.
constexpr const char* kFileKey = "file";
constexpr const char* kDigestKey = "digest";
constexpr const char* kOriginalKey = "original";
constexpr const char* kDestinationKey = "into";
// Like the json key it takes only the value 1; a flag that is off is left out.
constexpr const char* kTreeKey = "tree";
constexpr const char* kAtKey = "at";
constexpr const char* kIncidentKey = "incident";

// An empty path counts as not absolute. On Windows a path needs its drive or share as well: \docs
// alone is refused there.
bool IsAbsolutePath(const std::string& path) { return !path.empty() && FsPath(path).is_absolute(); }

}  // namespace

// Ten digits are enough for 4294967295, and no text of ten digits overflows the 64-bit value, so
// the range check below sees the true number. For example 4294967296 passes the digit test and
// fails the range test. The digit test also keeps out the signs and blanks that strtoull would
// accept. On false, processId keeps its old value.
bool ParseProcessId(const std::string& text, uint32_t& processId) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) {
    return false;
  }
  processId = static_cast<uint32_t>(value);
  return true;
}

// Eighteen digits always fit in an int64_t, so std::stoll cannot throw for a number out of range.
// Leading zeros pass, so 007 gives 7, but 0 is refused: in a Command it means that no incident is
// named. On false, incident keeps its old value.
bool ParseIncidentNumber(const std::string& text, int64_t& incident) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int64_t value = std::stoll(text);
  if (value < 1) {
    return false;
  }
  incident = value;
  return true;
}

bool ParseTime(const std::string& text, int64_t& nanoseconds) {
  constexpr int64_t kBillion = 1000000000;
  if (!text.empty() && text[0] == '@') {
    const std::string digits = text.substr(1);
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    nanoseconds = std::stoll(digits) * kBillion;
    return true;
  }
  // The sscanf below must fill all seven fields; %n does not count as one. It stores how many
  // characters were read, so consumed points at whatever follows the seconds.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                  &hour, &minute, &second, &consumed) != 7 ||
      (separator != 'T' && separator != ' ') || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60 || year < 1970) {
    // The ranges above are coarse: February 29 passes them in any year, and SecondsOfCivilTime has
    // the last word on the date. Second 60 is let through here for leap seconds.
    return false;
  }
  std::string rest = text.substr(static_cast<size_t>(consumed));
  int64_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    int64_t scale = kBillion;
    // Each digit is worth a tenth of the one before. For .25 the scale goes to 100000000 and then
    // 10000000, which gives 200000000 + 50000000 = 250000000 nanoseconds. From the tenth digit on
    // the scale is 0, so further digits are read but add nothing.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      scale /= 10;
      fraction += (rest[digits] - '0') * scale;
      ++digits;
    }
    // A point without a digit after it is refused.
    if (digits == 1) {
      return false;
    }
    rest = rest.substr(digits);
  }
  // What is left must be a Z for UTC or nothing for local time; an offset such as +01:00 ends in
  // false.
  const bool utc = rest == "Z";
  if (!utc && !rest.empty()) {
    return false;
  }
  int64_t seconds = 0;
  if (!SecondsOfCivilTime(year, month, day, hour, minute, second, utc, seconds)) {
    return false;
  }
  nanoseconds = seconds * kBillion + fraction;
  return true;
}

// The reference points into the constant table, so it stays valid for the whole run. A new kind
// needs its row there, or this would answer with the traits of backup.
const CommandTraits& TraitsOf(CommandKind kind) {
  for (const CommandTraits& traits : kCommandTable) {
    if (traits.kind == kind) {
      return traits;
    }
  }
  return kCommandTable[0];  // unreachable: the table names every kind
}

// Compares the characters, case included. The pointer leads into the constant table, so the caller
// must not free it.
const CommandTraits* FindCommand(const std::string& name) {
  for (const CommandTraits& traits : kCommandTable) {
    if (name == traits.name) {
      return &traits;
    }
  }
  return nullptr;
}

// Upper case is refused, so a digest typed by a user has to be lowered before it comes here.
// 0123abcd, with its eight digits, is the shortest form that passes; 0123abc is one digit short.
bool IsDigestKey(const std::string& text) {
  return text.size() >= kMinimumDigestPrefix && text.size() <= kDigestDigits &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool CheckCommand(const Command& command, std::string& error) {
  const std::string name = TraitsOf(command.kind).name;
  const bool usesJson = command.kind == CommandKind::kList || command.kind == CommandKind::kCheck ||
                        command.kind == CommandKind::kHistory ||
                        command.kind == CommandKind::kIncidents;
  const bool actsOnIncident =
      command.kind == CommandKind::kRelease || command.kind == CommandKind::kKill;
  const bool restores =
      command.kind == CommandKind::kRestore || command.kind == CommandKind::kRestoreAll;
  // Fields that the kind does not use must be at their defaults, so that a misplaced option is an
  // error instead of being ignored. A time is allowed in two cases only: a restore by original
  // path and a restore-all with tree. A restore by digest or incident already names its content.
  if ((command.json && !usesJson) ||
      (command.kind != CommandKind::kBackup &&
       (command.processId != 0 || !command.files.empty())) ||
      (command.kind != CommandKind::kRestore && !command.digest.empty()) ||
      (command.kind != CommandKind::kRestore && command.kind != CommandKind::kHistory &&
       !command.originalPath.empty()) ||
      (command.at && !(command.kind == CommandKind::kRestore && !command.originalPath.empty()) &&
       !(command.kind == CommandKind::kRestoreAll && command.tree)) ||
      (!restores && !command.destination.empty()) ||
      (command.tree && command.kind != CommandKind::kRestoreAll) ||
      (command.incident != 0 && !actsOnIncident && command.kind != CommandKind::kRestore)) {
    error = name + " was given what only another command takes";
    return false;
  }
  switch (command.kind) {
    case CommandKind::kBackup:
      if (command.files.empty()) {
        error = "backup needs at least one file";
        return false;
      }
      for (const std::string& file : command.files) {
        if (!IsAbsolutePath(file)) {
          error = "backup: " + file + " is no absolute path";
          return false;
        }
      }
      return true;
    case CommandKind::kRestore:
      // Each bool adds 0 or 1, so the sum counts the ways in which the backup was named. A digest
      // together with incident 1 gives 2 and is refused, as is 0 when nothing was named.
      if (!command.digest.empty() + !command.originalPath.empty() + (command.incident != 0) != 1) {
        error = "restore needs a digest, an original path or an incident, one of them";
        return false;
      }
      // A negative number counted as given in the sum above, so it has to be refused on its own.
      if (command.incident < 0) {
        error = "restore --incident needs an incident number from 1";
        return false;
      }
      if (!command.digest.empty() && !IsDigestKey(command.digest)) {
        error = "restore needs a digest, or at least its first " +
                std::to_string(kMinimumDigestPrefix) + " hex digits, not " + command.digest;
        return false;
      }
      if (!command.originalPath.empty() && !IsAbsolutePath(command.originalPath)) {
        error = "restore --path: " + command.originalPath + " is no absolute path";
        return false;
      }
      // A restore also needs the destination that restore-all needs, so the check is shared.
      [[fallthrough]];
    case CommandKind::kRestoreAll:
      if (!IsAbsolutePath(command.destination)) {
        error = name + " needs the folder to restore into as an absolute path";
        return false;
      }
      return true;
    case CommandKind::kHistory:
      if (!IsAbsolutePath(command.originalPath)) {
        error = "history needs the path of a file";
        return false;
      }
      return true;
    case CommandKind::kRelease:
    case CommandKind::kKill:
      if (command.incident < 1) {
        error = name + " needs an incident number from 1";
        return false;
      }
      return true;
    case CommandKind::kList:
    case CommandKind::kCheck:
    case CommandKind::kPrune:
    case CommandKind::kIncidents:
      return true;
    // Leaves the switch for the refusal below it; the other kinds have returned by then.
    case CommandKind::kWatch:
      break;
  }
  error = "a watch is never handed to another process";
  return false;
}

// The name comes first, then pairs, so the number of texts is always odd, which DecodeCommand
// relies on. A restore by digest becomes restore, digest, 0123abcd, into, /into. Fields at their
// defaults are left out, and decoding gives them back as defaults.
std::vector<std::string> EncodeCommand(const Command& command) {
  std::vector<std::string> texts = {TraitsOf(command.kind).name};
  const auto add = [&texts](const char* key, const std::string& value) {
    texts.emplace_back(key);
    texts.push_back(value);
  };
  if (command.json) {
    add(kJsonKey, "1");
  }
  // Written even when it is 0, because DecodeCommand demands the key for a backup.
  if (command.kind == CommandKind::kBackup) {
    add(kProcessKey, std::to_string(command.processId));
  }
  for (const std::string& file : command.files) {
    add(kFileKey, file);
  }
  if (!command.digest.empty()) {
    add(kDigestKey, command.digest);
  }
  if (!command.originalPath.empty()) {
    add(kOriginalKey, command.originalPath);
  }
  if (!command.destination.empty()) {
    add(kDestinationKey, command.destination);
  }
  if (command.tree) {
    add(kTreeKey, "1");
  }
  // The flag decides, not the time: 0 is a valid time and must travel too.
  if (command.at) {
    add(kAtKey, std::to_string(command.atTime));
  }
  if (command.incident != 0) {
    add(kIncidentKey, std::to_string(command.incident));
  }
  return texts;
}

bool DecodeCommand(const std::vector<std::string>& texts, Command& command, std::string& error) {
  // Clears whatever the caller's object held, since keys that are absent must read as defaults.
  // After a false return it may be partly filled and must not be run.
  command = Command{};
  const CommandTraits* traits = texts.empty() ? nullptr : FindCommand(texts.front());
  // An even count means a key without its value. Refusing it here keeps texts[i + 1] in range in
  // the loop.
  if (traits == nullptr || texts.size() % 2 == 0) {
    error = "not a command";
    return false;
  }
  command.kind = traits->kind;
  std::set<std::string> seen;
  for (size_t i = 1; i < texts.size(); i += 2) {
    const std::string& key = texts[i];
    const std::string& value = texts[i + 1];
    // insert reports whether the key was new. Without this a second value would silently replace
    // the first.
    if (key != kFileKey && !seen.insert(key).second) {
      error = "the key " + key + " comes twice";
      return false;
    }
    if (key == kJsonKey || key == kTreeKey) {
      if (value != "1") {
        error = "the key " + key + " takes 1";
        return false;
      }
      (key == kJsonKey ? command.json : command.tree) = true;
    } else if (key == kProcessKey) {
      if (!ParseProcessId(value, command.processId)) {
        error = "not a process id: " + value;
        return false;
      }
    } else if (key == kAtKey) {
      char* end = nullptr;
      command.atTime = std::strtoll(value.c_str(), &end, 10);
      command.at = true;
      // An empty text would otherwise pass, since strtoll then stops at the terminating zero at
      // once.
      if (value.empty() || *end != '\0') {
        error = "not a time: " + value;
        return false;
      }
    } else if (key == kIncidentKey) {
      if (!ParseIncidentNumber(value, command.incident)) {
        error = "not an incident number: " + value;
        return false;
      }
    } else if (key == kFileKey) {
      command.files.push_back(value);
    } else if (key == kDigestKey) {
      command.digest = value;
    } else if (key == kOriginalKey) {
      command.originalPath = value;
    } else if (key == kDestinationKey) {
      command.destination = value;
    } else {
      error = "unknown key " + key;
      return false;
    }
  }
  // Asks whether the key came, not whether the id is 0, because 0 is an id that the parser
  // accepts.
  if (command.kind == CommandKind::kBackup && seen.count(kProcessKey) == 0) {
    error = "backup without a process id";
    return false;
  }
  // The loop judged each pair alone; this judges how they fit together, such as a digest next to
  // an incident or a relative path.
  return CheckCommand(command, error);
}

}  // namespace Vorn::HostTool

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/tarnel/log.h"

namespace Vorn::HostTool {

enum class LogFormat { kNone, kText, kJson };

// One log entry as the host keeps it: the numbers and a copy of its text.
struct CapturedEntry {
  Tarnel::Log::Entry numbers;
  std::string text;  // copy of numbers.text (numbers.text itself is cleared)
};

// The host's log callback. While installed it prints every entry to stderr in
// the chosen format and keeps the entries each thread writes, so that a command
// can explain the result of the event it just delivered.
void InstallLogSink(LogFormat format);
void RemoveLogSink();

// The entries written on the calling thread since the last call.
std::vector<CapturedEntry> TakeThreadEntries();

// What the module said of an event that failed, from the entries it logged
// on the delivering thread: the first failure it wrote, the most specific
// (later ones say that the event as a whole failed). Its words only; the
// host's verdict comes from what it sees itself.
std::string ModuleSaid(const std::vector<CapturedEntry>& entries);

// What the host itself logs, beside the module's entries, for whoever reads
// the log (a SIEM, say): each kept version the store gave up or would have.
enum class HostLogPoint {
  kEvicted,    // the module evicted a backup to make room for a new one
  kStoreFull,  // a backup was refused: it would have evicted a version a restore needs
  kPruned,     // the host removed versions that no restore within the keep window needs
  kIncident,   // a writer was judged to be encrypting files and stopped: the incident as JSON
};
// The point's name in the log: "evicted", "store_full", "pruned".
const char* HostLogPointName(HostLogPoint point);

// Writes `point` with `detail` to stderr in the chosen format, as the sink
// writes the module's entries: text "[LEVEL] host NAME: DETAIL", or a JSON
// object with the keys level, component ("host"), event and detail. Nothing
// without a sink or with no format. Any thread.
void LogHostPoint(HostLogPoint point, const std::string& detail);

// One line for people: level, source, function, message, line and values.
std::string FormatEntryText(const CapturedEntry& entry);
// One JSON object with the keys level, component, file_id, function_id,
// message_id, line, extra_id and args.
std::string FormatEntryJson(const CapturedEntry& entry);

}  // namespace Vorn::HostTool

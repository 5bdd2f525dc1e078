/*
 * Receives the module's log entries through a callback, prints them to stderr in the chosen format
 * and keeps a copy for the thread that wrote them. TakeThreadEntries hands those copies to the
 * same thread, and ModuleSaid picks the one that best explains a failure. The host's own points go
 * to the same output but are not kept. One mutex keeps printed entries whole, another guards the
 * kept ones, and neither is held while the other is taken.
 */
#include "tools/vorn-host/driver/log_sink.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "tools/vorn-host/driver/log_names.h"

namespace Vorn::HostTool {

namespace {

std::atomic<LogFormat> format{LogFormat::kNone};
std::mutex outputMutex;

// The entries each thread wrote since it last took them. Not a thread_local
// vector: one with a destructor crashes at thread exit under mingw's POSIX
// threads on Windows. Never destroyed, as threads may still log while the
// process exits; a thread that ends leaves its entries until its id is reused.
struct ThreadEntries {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::vector<CapturedEntry>> byThread;
};

// The static pointer is set up once, even when several threads log their first entry together.
ThreadEntries& Entries() {
  static ThreadEntries* entries = new ThreadEntries;
  return *entries;
}

void OnEntry(const Tarnel::Log::Entry& entry) {
  CapturedEntry captured{entry, entry.text != nullptr ? std::string(entry.text, entry.textLength)
                                                      : std::string()};
  // The kept copy holds the text in its own string, so the pointer into the caller's buffer is
  // cleared rather than left to dangle.
  captured.numbers.text = nullptr;
  const LogFormat chosen = format.load();
  if (chosen != LogFormat::kNone) {
    // Formatted before the lock is taken, so other threads wait only for the write itself.
    const std::string line =
        chosen == LogFormat::kText ? FormatEntryText(captured) : FormatEntryJson(captured);
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Entries are kept even with format kNone, so ModuleSaid can give a reason when nothing is
  // printed.
  ThreadEntries& entries = Entries();
  std::lock_guard lock(entries.mutex);
  entries.byThread[std::this_thread::get_id()].push_back(std::move(captured));
}

}  // namespace

void InstallLogSink(LogFormat chosen) {
  // Set before the callback, so that the first entry to arrive already sees the chosen format.
  format = chosen;
  Tarnel::Log::fnLogCallback = OnEntry;
}

void RemoveLogSink() { Tarnel::Log::fnLogCallback = nullptr; }

const char* HostLogPointName(HostLogPoint point) {
  switch (point) {
    case HostLogPoint::kEvicted:
      return "evicted";
    case HostLogPoint::kStoreFull:
      return "store_full";
    case HostLogPoint::kPruned:
      return "pruned";
    case HostLogPoint::kIncident:
      return "incident";
  }
  return "unknown";
}

void LogHostPoint(HostLogPoint point, const std::string& detail) {
  const LogFormat chosen = format.load();
  // Host points are printed only while this sink is installed; after RemoveLogSink they stop too,
  // although the format stays set.
  if (chosen == LogFormat::kNone || Tarnel::Log::fnLogCallback != OnEntry) {
    return;
  }
  // A refusal is a failure in the module's terms; what the store gave up
  // within its rules is a condition worked around.
  const uint32_t level =
      point == HostLogPoint::kStoreFull || point == HostLogPoint::kIncident ? kLogFailure
                                                                            : kLogTolerated;
  std::string line;
  if (chosen == LogFormat::kText) {
    line = "[" + LevelName(level) + "] host " + HostLogPointName(point) + ": " + detail;
  } else {
    nlohmann::ordered_json object;
    object["level"] = level;
    object["component"] = "host";
    object["event"] = HostLogPointName(point);
    object["detail"] = detail;
    // Bytes that are not valid UTF-8 are replaced, as dump would otherwise throw on them. The
    // indent of -1 keeps the object on one line.
    line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::lock_guard lock(outputMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<CapturedEntry> TakeThreadEntries() {
  std::vector<CapturedEntry> taken;
  ThreadEntries& entries = Entries();
  std::lock_guard lock(entries.mutex);
  const auto found = entries.byThread.find(std::this_thread::get_id());
  if (found != entries.byThread.end()) {
    // The swap moves the entries out without copying, and erasing the slot keeps the map from
    // holding empty lists.
    taken.swap(found->second);
    entries.byThread.erase(found);
  }
  return taken;
}

// Prefers the first entry at failure level or above, so a warning logged earlier does not hide the
// error. With no failure among them, the first entry speaks.
std::string ModuleSaid(const std::vector<CapturedEntry>& entries) {
  for (const CapturedEntry& entry : entries) {
    if (entry.numbers.level >= kLogFailure) {
      return DescribeEntry(entry.numbers);
    }
  }
  return entries.empty() ? "the module gave no reason" : DescribeEntry(entries.front().numbers);
}

std::string FormatEntryText(const CapturedEntry& entry) {
  const Tarnel::Log::Entry& numbers = entry.numbers;
  std::string line = "[" + LevelName(numbers.level) + "] " + SourceName(numbers) + " " +
                     FunctionName(numbers) + ": " + DescribeEntry(numbers) + " (line " +
                     std::to_string(numbers.line) + ")";
  if (!entry.text.empty()) {
    line += "\n" + entry.text;
  }
  return line;
}

std::string FormatEntryJson(const CapturedEntry& entry) {
  const Tarnel::Log::Entry& numbers = entry.numbers;
  nlohmann::ordered_json object;
  object["level"] = numbers.level;
  object["component"] = numbers.component;
  object["file_id"] = numbers.fileId;
  object["function_id"] = numbers.functionId;
  object["message_id"] = numbers.messageId;
  object["line"] = numbers.line;
  object["extra_id"] = numbers.extraId;
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  // At most two sizes are read, whatever sizeCount says. A text goes after them, so two sizes and
  // a text give an args array of three.
  for (uint32_t i = 0; i < numbers.sizeCount && i < 2; ++i) {
    args.push_back(numbers.sizes[i]);
  }
  if (!entry.text.empty()) {
    args.push_back(entry.text);
  }
  object["args"] = std::move(args);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace Vorn::HostTool

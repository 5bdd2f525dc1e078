#include "tools/vorn-host/log_sink.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tools/vorn-host/log_names.h"

namespace Vorn::HostTool {

namespace {

std::atomic<LogFormat> format{LogFormat::kNone};
std::mutex outputMutex;
thread_local std::vector<CapturedEntry> threadEntries;

void OnEntry(const Tarnel::Log::Entry& entry) {
  CapturedEntry captured{entry, entry.text != nullptr
                                    ? std::string(entry.text, entry.textLength)
                                    : std::string()};
  captured.numbers.text = nullptr;
  const LogFormat chosen = format.load();
  if (chosen != LogFormat::kNone) {
    const std::string line =
        chosen == LogFormat::kText ? FormatEntryText(captured) : FormatEntryJson(captured);
    std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  threadEntries.push_back(std::move(captured));
}

}  // namespace

void InstallLogSink(LogFormat chosen) {
  // Set before the callback, so the first entry already sees the chosen format. With kNone entries
  // are still kept, just not printed.
  format = chosen;
  Tarnel::Log::fnLogCallback = OnEntry;
}

void RemoveLogSink() { Tarnel::Log::fnLogCallback = nullptr; }

std::vector<CapturedEntry> TakeThreadEntries() {
  std::vector<CapturedEntry> taken;
  taken.swap(threadEntries);
  return taken;
}

std::string FormatEntryText(const CapturedEntry& entry) {
  const Tarnel::Log::Entry& numbers = entry.numbers;
  std::string line = "[" + LevelName(numbers.level) + "] " + SourceName(numbers.fileId) + " " +
                     FunctionName(numbers.functionId) + ": " + DescribeEntry(numbers) +
                     " (line " + std::to_string(numbers.line) + ")";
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
  // At most two sizes are read, whatever sizeCount says. One size of 7 with the text "a" gives
  // args [7,"a"].
  for (uint32_t i = 0; i < numbers.sizeCount && i < 2; ++i) {
    args.push_back(numbers.sizes[i]);
  }
  if (!entry.text.empty()) {
    args.push_back(entry.text);
  }
  object["args"] = std::move(args);
  // An indent of -1 keeps the object on one line. Invalid UTF-8 in the text is replaced, where the
  // default handler would throw inside the log callback.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace Vorn::HostTool

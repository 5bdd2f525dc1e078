/*
 * Turns the numbers of a log entry into words by looking them up in the table of log points. An
 * exact match on file id and line is preferred; when there is none, the source and function names
 * fall back to another point with the same id, and last to the id in hex. The message text has no
 * such fallback, since another point's words would describe a different event.
 */
#include "tools/vorn-host/driver/log_names.h"

#include <cstdio>

namespace Vorn::HostTool {

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The first point of `functionId`: its function's name and source stand for
// an entry of a line that the table does not know.
const LogPointInfo* AnyPointOf(uint32_t functionId) {
  for (const LogPointInfo& row : kLogPoints) {
    if (row.FunctionId() == functionId) {
      return &row;
    }
  }
  return nullptr;
}

const LogPointInfo* AnyPointIn(uint32_t fileId) {
  for (const LogPointInfo& row : kLogPoints) {
    if (row.FileId() == fileId) {
      return &row;
    }
  }
  return nullptr;
}

// Picks the sign between an entry's two sizes, so that it reads as what happened: 40 < 100 for too
// short, 100 -> 40 for a change, 2000000 > 1048576 for over a limit.
const char* SizeJoint(LogSizePair sizes) {
  switch (sizes) {
    case LogSizePair::kBelowNeeded:
      return " < ";
    case LogSizePair::kBeforeAfter:
      return " -> ";
    case LogSizePair::kAboveLimit:
    case LogSizePair::kNone:
      break;
  }
  return " > ";
}

}  // namespace

std::string LevelName(uint32_t level) {
  switch (level) {
    case kLogDebug:
      return "debug";
    case kLogTolerated:
      return "warning";
    case kLogFailure:
      return "error";
    default:
      return "level " + std::to_string(level);
  }
}

std::string SourceName(const Tarnel::Log::Entry& entry) {
  // By the line first: two sources share one file id.
  const LogPointInfo* point = FindLogPoint(entry.fileId, entry.line);
  if (point == nullptr) {
    point = AnyPointOf(entry.functionId);
    // A function id found under another file id would name the wrong source, so it is dropped and
    // the file id decides.
    if (point != nullptr && point->FileId() != entry.fileId) {
      point = nullptr;
    }
  }
  if (point == nullptr) {
    point = AnyPointIn(entry.fileId);
  }
  return point != nullptr ? point->function->source->name : Hex(entry.fileId);
}

std::string FunctionName(const Tarnel::Log::Entry& entry) {
  // By the place first: two functions share one function id.
  const LogPointInfo* point = FindLogPoint(entry.fileId, entry.line);
  // The function id must agree too: a place that matches with a different function id gives way to
  // a point that carries the entry's own id.
  if (point == nullptr || point->FunctionId() != entry.functionId) {
    point = AnyPointOf(entry.functionId);
  }
  return point != nullptr ? point->function->name : Hex(entry.functionId);
}

std::string DescribePoint(const LogPointInfo& point, const uint64_t* sizes) {
  std::string text = point.text;
  if (sizes != nullptr) {
    text += ": " + std::to_string(sizes[0]) + SizeJoint(point.sizes) + std::to_string(sizes[1]);
  }
  return text;
}

std::string DescribeEntry(const Tarnel::Log::Entry& entry) {
  // Sizes are worked in only as a pair; with any other count they are left out of the text.
  const uint64_t* sizes = entry.sizeCount == 2 ? entry.sizes : nullptr;
  const LogPointInfo* point = FindLogPoint(entry.fileId, entry.line);
  if (point == nullptr) {
    std::string text = "message " + Hex(entry.messageId);
    if (sizes != nullptr) {
      text += ": " + std::to_string(sizes[0]) + ", " + std::to_string(sizes[1]);
    }
    return text;
  }
  return DescribePoint(*point, sizes);
}

}  // namespace Vorn::HostTool

// The list report: event 400.
#include "backup/report.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/host_object.h"
#include "host/tarnel/tree_container.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

namespace {

// The report is written as text directly, in exactly the form the JSON
// library gives a document of it (members sorted by key, byte by byte: "body"
// before "event_name"; "SHA256", "original_name", "original_path", "size" in
// each element), without building the document: one object and four strings
// per backup made and freed again cost more than the whole rest of the event.

// Whether `text` can be written between quotes as it stands: well-formed
// UTF-8 with no control character, quote or backslash. Well-formed as the
// Unicode standard's table of byte sequences has it (no overlong forms, no
// surrogates, nothing above U+10FFFF), which is what the JSON library accepts.
bool NeedsNoEscaping(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      if (byte < 0x20 || byte == '"' || byte == '\\') {
        return false;
      }
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      low = byte == 0xE0 ? 0xA0 : 0x80;
      high = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      low = byte == 0xF0 ? 0x90 : 0x80;
      high = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Appends `text` as a JSON string. Texts that need escaping, and texts that
// are not valid UTF-8 (paths in a legacy code page), go through the JSON
// library's serialiser, which writes U+FFFD in place of each invalid sequence
// without raising anything (an exception would allocate outside the host
// allocator).
void AppendString(std::string& out, const std::string& text) {
  if (NeedsNoEscaping(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the report of `entries`; `indent` < 0 gives the compact form, else
// each member on a line of its own, indented by `indent` spaces a level.
std::string WriteReport(const std::deque<Manager::FileMetadata>& entries, int indent) {
  const bool pretty = indent >= 0;
  const auto width = static_cast<size_t>(pretty ? indent : 0);
  std::string out;
  size_t estimate = 64;
  for (const Manager::FileMetadata& record : entries) {
    estimate += record.originalPath.size() + record.originalName.size() + record.sha256.size() +
                80 + 12 * width;
  }
  out.reserve(estimate);
  const auto line = [&](size_t depth) {
    if (pretty) {
      out += '\n';
      out.append(depth * width, ' ');
    }
  };
  const auto key = [&](size_t depth, const char* name) {
    line(depth);
    out += '"';
    out += name;
    out += pretty ? "\": " : "\":";
  };
  out += '{';
  if (!entries.empty()) {
    key(1, "body");
    out += '[';
    bool first = true;
    for (const Manager::FileMetadata& record : entries) {
      if (!first) {
        out += ',';
      }
      first = false;
      line(2);
      out += '{';
      key(3, "SHA256");
      AppendString(out, record.sha256);
      out += ',';
      key(3, "original_name");
      AppendString(out, record.originalName);
      out += ',';
      key(3, "original_path");
      AppendString(out, record.originalPath);
      out += ',';
      key(3, "size");
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, record.size);
      out.append(digits, written.ptr);
      line(2);
      out += '}';
    }
    line(1);
    out += "],";
  }
  key(1, "event_name");
  out += "\"list\"";
  line(0);
  out += '}';
  return out;
}

}  // namespace

std::string ListReportJson(const std::deque<Manager::FileMetadata>& entries, int indent) {
  return WriteReport(entries, indent);
}

bool Manager::ReportList() {
  if (LogEnabled()) {
    const std::string indented = WriteReport(entries, 4);
    LogText(LogPoint::kReportDebugCopy, indented.c_str(), indented.size());
  }
  const std::string compact = WriteReport(entries, -1);

  Tarnel::Utils::TreeContainer tree;
  if (!tree.CreateFromJsonString(compact.c_str(), -1, true, true)) {
    Log(LogPoint::kReportNotATree);
    return false;
  }
  if (!hostObject->GetReportChannel()->SendMessage(Host::kMessageListReport, &tree, 0, 0, 0)) {
    Log(LogPoint::kReportNotTaken);
    return false;
  }
  return true;
}

}  // namespace Vorn::Backup

/*
 * Builds event records as raw byte buffers: a zeroed fixed part with the header, then
 * NUL-terminated texts, with numeric fields written at set offsets. The Make functions share
 * Start, the Put helpers and PutText, which is the one step that grows a record.
 */
#include "tools/vorn-host/driver/event_builder.h"

#include <cstring>

#include "host/event_records.h"

namespace Vorn::HostTool {

namespace {

// Records are at least this long, so that every fixed field lies inside.
constexpr size_t kFixedPart = 48;

// Stores the value low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// The four bytes must already lie inside the record, as nothing here grows it.
void Put32(EventRecord& record, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    record[offset + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  }
}

void Put16(EventRecord& record, size_t offset, uint16_t value) {
  record[offset] = static_cast<unsigned char>(value);
  record[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Writes `text` and its NUL at `offset`, growing the record as needed.
void PutText(EventRecord& record, size_t offset, const std::string& text) {
  // Grows only, so a short text never cuts off the fixed part.
  if (record.size() < offset + text.size() + 1) {
    record.resize(offset + text.size() + 1);
  }
  std::memcpy(record.data() + offset, text.data(), text.size());
  record[offset + text.size()] = 0;
}

EventRecord Start(uint32_t header) {
  EventRecord record(kFixedPart, 0);
  Put32(record, Events::kHeaderOffset, header);
  return record;
}

}  // namespace

EventRecord MakeBareEvent(uint32_t header) { return Start(header); }

EventRecord MakeListEvent() { return Start(Events::kList); }

EventRecord MakeRestoreOneEvent(const std::string& digest, const std::string& destination) {
  // The digest follows the destination's NUL: a destination of 10 characters puts it 11 bytes past
  // the destination's start. The offset is checked before the cast to 16 bits below, which would
  // otherwise wrap.
  const size_t digestOffset = Events::kRestoreOneDestination + destination.size() + 1;
  if (digestOffset > UINT16_MAX) {
    return EventRecord();
  }
  EventRecord record = Start(Events::kRestoreOne);
  PutText(record, Events::kRestoreOneDestination, destination);
  PutText(record, digestOffset, digest);
  Put16(record, Events::kRestoreOneDigestOffset, static_cast<uint16_t>(digestOffset));
  return record;
}

EventRecord MakeRestoreAllEvent(const std::string& destination) {
  EventRecord record = Start(Events::kRestoreAll);
  PutText(record, Events::kRestoreAllDestination, destination);
  return record;
}

EventRecord MakeFileChangeEvent(const std::string& path, uint32_t processId) {
  EventRecord record = Start(Events::kFileChange);
  Put32(record, Events::kFileChangeProcessId, processId);
  // The path starts right after the fixed part, so a path of 5 characters makes a record of 48 + 5
  // + 1 = 54 bytes.
  Put16(record, Events::kFileChangePathOffset, static_cast<uint16_t>(kFixedPart));
  PutText(record, kFixedPart, path);
  return record;
}

}  // namespace Vorn::HostTool

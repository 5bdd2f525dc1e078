/*
 * Builds log entries from numeric identifiers and hands them to the one callback held in
 * fnLogCallback. Each writer fills a blank entry, adds its sizes or text if it has them, and
 * delivers it synchronously; with no callback set, the entry is dropped.
 */
#include "host/tarnel/log.h"

namespace Tarnel::Log {

Callback fnLogCallback = nullptr;

namespace {

void Deliver(Entry& entry) {
  // Read once into a local, so the pointer tested is the pointer called even if the callback
  // itself replaces the global.
  const Callback callback = fnLogCallback;
  if (callback == nullptr) {
    return;
  }
  try {
    callback(entry);
  } catch (...) {
    // A host's callback that throws loses its entry; the writer never fails.
  }
}

// Starts with no sizes and null text of length 0, so writers set only what they add.
Entry MakeEntry(uint32_t level, uint32_t component, uint32_t fileId, uint32_t functionId,
                uint32_t messageId, uint32_t line, uint32_t extraId) {
  return Entry{level,   component, fileId, functionId, messageId, line,
               extraId, 0,         {0, 0}, nullptr,    0};
}

}  // namespace

void WriteRelease(uint32_t level, uint32_t component, uint32_t fileId, uint32_t functionId,
                  uint32_t messageId, uint32_t line, uint32_t extraId) {
  Entry entry = MakeEntry(level, component, fileId, functionId, messageId, line, extraId);
  Deliver(entry);
}

void WriteReleaseSizes(uint32_t level, uint32_t component, uint32_t fileId, uint32_t functionId,
                       uint32_t messageId, uint32_t line, uint32_t extraId, uint64_t first,
                       uint64_t second) {
  Entry entry = MakeEntry(level, component, fileId, functionId, messageId, line, extraId);
  entry.sizeCount = 2;
  entry.sizes[0] = first;
  entry.sizes[1] = second;
  Deliver(entry);
}

void WriteReleaseText(uint32_t level, uint32_t component, uint32_t fileId, uint32_t functionId,
                      uint32_t messageId, uint32_t line, uint32_t extraId, const char* text,
                      uint64_t textLength) {
  Entry entry = MakeEntry(level, component, fileId, functionId, messageId, line, extraId);
  // Only the pointer is stored, so the text must stay valid until Deliver returns.
  entry.text = text;
  entry.textLength = textLength;
  Deliver(entry);
}

}  // namespace Tarnel::Log

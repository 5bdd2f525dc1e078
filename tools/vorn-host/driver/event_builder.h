#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vorn::HostTool {

// Event records as the host hands them to the module. Each record is a byte
// buffer laid out with the field offsets of host/event_records.h. A text that
// does not fit the 16-bit offsets makes the builder return an empty buffer.
using EventRecord = std::vector<unsigned char>;

EventRecord MakeListEvent();
EventRecord MakeRestoreOneEvent(const std::string& digest, const std::string& destination);
EventRecord MakeRestoreAllEvent(const std::string& destination);
EventRecord MakeFileChangeEvent(const std::string& path, uint32_t processId);
// A record of `id` with no further fields, for ids the module does not know.
EventRecord MakeBareEvent(uint32_t header);

}  // namespace Vorn::HostTool

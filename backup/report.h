#pragma once

#include <deque>
#include <string>

#include "backup/manager.h"

namespace Vorn::Backup {

// The list report of `entries` as JSON text: an object with "event_name" set
// to "list" and, when there are entries, "body", their records oldest first.
// Members appear sorted by key. `indent` < 0 gives the compact form. Texts that
// are not valid UTF-8 are written with U+FFFD in place of the invalid bytes.
std::string ListReportJson(const std::deque<Manager::FileMetadata>& entries, int indent);

}  // namespace Vorn::Backup

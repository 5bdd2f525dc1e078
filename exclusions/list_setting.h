#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/settings_provider.h"

namespace Vorn::Backup {

// Brings one list item into its canonical form.
using ItemTransform = std::function<std::string(std::string)>;

// Reads the list setting `id`: its text (none reads as the empty text; the text
// ends at its first NUL) is cut at every "|", each item goes through
// `transform`, and items that are empty afterwards are dropped with a log
// entry. Items are not trimmed, nothing in them is special, duplicates stay,
// and the order is kept.
std::vector<std::string> ReadListSetting(Host::ISettingsProvider* provider, uint32_t id,
                                         ItemTransform transform);

}  // namespace Vorn::Backup

/*
 * Cuts one setting's text at each "|" in a single pass and collects what the caller's transform
 * makes of the pieces.
 */
#include "exclusions/list_setting.h"

#include <string_view>

#include "host/tarnel/string.h"
#include "module/base/log_point.h"

namespace Vorn::Backup {

std::vector<std::string> ReadListSetting(Host::ISettingsProvider* provider, uint32_t id,
                                         ItemTransform transform) {
  // Taken over here so that it is released before the list is handed back.
  ItemTransform itemTransform = std::move(transform);
  std::vector<std::string> items;
  {
    Tarnel::Utils::String setting;
    if (provider != nullptr) {
      provider->GetString(id, &setting);
    }
    // A string_view must not be built from a null pointer. The view borrows the text, so `setting`
    // has to outlive the loop.
    const std::string_view text =
        setting.text == nullptr ? std::string_view() : std::string_view(setting.text);
    size_t begin = 0;
    for (;;) {
      const size_t end = text.find('|', begin);
      const std::string_view item =
          text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
      std::string canonical = itemTransform(std::string(item));
      if (canonical.empty()) {
        Log(LogPoint::kEmptyListItem);
      } else {
        items.push_back(std::move(canonical));
      }
      if (end == std::string_view::npos) {
        break;
      }
      // At most the text's size, where substr still yields an empty piece: in "doc|" the bar is at
      // 3, begin becomes 4, and one last, empty item follows.
      begin = end + 1;
    }
  }
  itemTransform = nullptr;
  return items;
}

}  // namespace Vorn::Backup

// The list syntax and the backup decision: four list settings and a path from
// the input, decided by the compiled filter and by a naive reading of the
// rules over the same items; the items themselves against a naive cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exclusions/canonical.h"
#include "exclusions/exclusions.h"
#include "exclusions/list_setting.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/sandbox.h"
#include "host/tarnel/path.h"

namespace {

using Vorn::Backup::Exclusions;

// The list syntax read naively: the text up to its first NUL, cut at every
// "|", each item transformed, empty items dropped, order and duplicates kept.
std::vector<std::string> NaiveList(const std::string& setting,
                                   std::string (*transform)(std::string)) {
  const std::string text = setting.substr(0, setting.find('\0'));
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    std::string item = transform(text.substr(start, bar == std::string::npos ? bar : bar - start));
    if (!item.empty()) {
      items.push_back(std::move(item));
    }
    if (bar == std::string::npos) {
      return items;
    }
    start = bar + 1;
  }
}

bool AnyPrefix(const std::vector<std::string>& items, const std::string& text) {
  for (const std::string& item : items) {
    if (text.compare(0, item.size(), item) == 0) {
      return true;
    }
  }
  return false;
}

bool AnyEqual(const std::vector<std::string>& items, const std::string& text) {
  for (const std::string& item : items) {
    if (item == text) {
      return true;
    }
  }
  return false;
}

std::string PathItem(std::string text) { return Vorn::Backup::PathForm(std::move(text)); }
std::string ExtensionItem(std::string text) { return Vorn::Backup::ToLower(std::move(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Vorn::Fuzz::Sandbox();
  FuzzedDataProvider input(data, size);
  const uint32_t ids[4] = {Exclusions::kIncludePathsId, Exclusions::kExcludePathsId,
                           Exclusions::kIncludeExtensionsId, Exclusions::kExcludeExtensionsId};
  std::string texts[4];
  bool set[4];
  Vorn::Fuzz::Settings settings;
  for (size_t i = 0; i < 4; ++i) {
    set[i] = input.ConsumeBool();
    texts[i] = input.ConsumeRandomLengthString(96);
    if (set[i]) {
      settings.SetString(ids[i], texts[i]);
    }
  }
  const bool ownProcess = input.ConsumeBool();
  const std::string path = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> lists[4];
  for (size_t i = 0; i < 4; ++i) {
    std::string (*transform)(std::string) = i < 2 ? PathItem : ExtensionItem;
    lists[i] = Vorn::Backup::ReadListSetting(&settings, ids[i], transform);
    if (lists[i] != (set[i] ? NaiveList(texts[i], transform) : std::vector<std::string>{})) {
      std::abort();
    }
  }

  Exclusions exclusions;
  exclusions.Initialize(&settings);
  const uint32_t processId = ownProcess ? exclusions.OwnProcessId() : 1;
  const bool decided = exclusions.ShouldBackup(path, processId);

  // The rules, read from the top; the first that applies decides.
  const std::string canonicalPath = Vorn::Backup::PathForm(path);
  const char* extension = Tarnel::OS::Path::GetExtension(path.c_str(), "", false);
  const std::string canonicalExtension =
      Vorn::Backup::ToLower(extension == nullptr ? "" : extension);
  bool expected = true;
  if (processId == exclusions.OwnProcessId()) {
    expected = false;
  } else if (!canonicalPath.empty() && !lists[0].empty() && !AnyPrefix(lists[0], canonicalPath)) {
    expected = false;
  } else if (!canonicalPath.empty() && lists[0].empty() && AnyPrefix(lists[1], canonicalPath)) {
    expected = false;
  } else if (canonicalExtension.empty()) {
    expected = true;
  } else if (!lists[2].empty()) {
    expected = AnyEqual(lists[2], canonicalExtension);
  } else {
    expected = !AnyEqual(lists[3], canonicalExtension);
  }
  if (decided != expected) {
    std::abort();
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/host_object.h"
#include "host/settings_provider.h"
#include "host/tarnel/string.h"
#include "host/tarnel/tree_container.h"

namespace Vorn::Fuzz {

// The least of a host that the fuzzers need: settings held in memory (a
// number not set reads as its fallback) and a report channel that renders
// each report and keeps nothing. Kept apart from the reference host, so that
// the fuzz build does not follow its changes.
class Settings final : public Host::ISettingsProvider {
 public:
  void SetString(uint32_t id, const std::string& value) { texts[id] = value; }
  void SetUInt32(uint32_t id, uint32_t value) { numbers[id] = value; }

  bool GetString(uint32_t id, Tarnel::Utils::String* out) override {
    const auto found = texts.find(id);
    if (out == nullptr || found == texts.end()) {
      return false;
    }
    return out->Assign(found->second.data(), static_cast<uint32_t>(found->second.size()));
  }
  bool GetUInt64(uint32_t id, uint64_t* out, uint64_t fallback, uint32_t) override {
    const auto found = numbers.find(id);
    *out = found == numbers.end() ? fallback : found->second;
    return found != numbers.end();
  }
  bool GetUInt32(uint32_t id, uint32_t* out, uint32_t fallback, uint32_t) override {
    const auto found = numbers.find(id);
    *out = found == numbers.end() ? fallback : static_cast<uint32_t>(found->second);
    return found != numbers.end();
  }

 private:
  std::map<uint32_t, std::string> texts;
  std::map<uint32_t, uint64_t> numbers;
};

class HostServices final : public Vorn::Host::IHostObject, public Vorn::Host::IReportChannel {
 public:
  Vorn::Host::IReportChannel* GetReportChannel() override { return this; }
  bool SendMessage(uint32_t, const Tarnel::Utils::TreeContainer* tree, uint64_t, uint64_t,
                   uint64_t) override {
    Tarnel::Utils::String json;
    return tree != nullptr && tree->ToJsonString(json);
  }
};

}  // namespace Vorn::Fuzz

#pragma once

#include <cstdint>

#include "host/tarnel/string.h"

namespace Vorn::Host {

// The host's settings, addressed by numeric setting id. A module calls slots 1,
// 6 and 10 only; the others belong to the host. The results are not relied on:
// a setting the host does not have leaves the default (or no text).
class ISettingsProvider {
 public:
  virtual bool ReservedSlot0() { return false; }
  // Slot 1: the text of setting `id` into `out`; `out` holds no text when the
  // setting has none.
  virtual bool GetString(uint32_t id, Tarnel::Utils::String* out) = 0;
  virtual bool ReservedSlot2() { return false; }
  virtual bool ReservedSlot3() { return false; }
  virtual bool ReservedSlot4() { return false; }
  virtual bool ReservedSlot5() { return false; }
  // Slot 6: the 64-bit setting `id` into *out, or `fallback` when unset.
  // `flags` is 0.
  virtual bool GetUInt64(uint32_t id, uint64_t* out, uint64_t fallback, uint32_t flags) = 0;
  virtual bool ReservedSlot7() { return false; }
  virtual bool ReservedSlot8() { return false; }
  virtual bool ReservedSlot9() { return false; }
  // Slot 10: the 32-bit setting `id` into *out, or `fallback` when unset.
  // `flags` is 0.
  virtual bool GetUInt32(uint32_t id, uint32_t* out, uint32_t fallback, uint32_t flags) = 0;

 protected:
  ~ISettingsProvider() = default;
};

static_assert(sizeof(ISettingsProvider) == sizeof(void*), "ISettingsProvider is one table pointer");

}  // namespace Vorn::Host

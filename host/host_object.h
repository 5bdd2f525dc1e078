#pragma once

#include <cstdint>

#include "host/tarnel/tree_container.h"

namespace Vorn::Host {

// Message types a module sends through the report channel.
inline constexpr uint32_t kMessageListReport = 31;

// Where a module sends its reports. Slot 4 is the one a module calls; slots 0 to
// 3 belong to the host.
class IReportChannel {
 public:
  virtual void ReservedSlot0() {}
  virtual void ReservedSlot1() {}
  virtual void ReservedSlot2() {}
  virtual void ReservedSlot3() {}
  // Slot 4: hands the host a message of `type` whose content is `tree`. The
  // tree stays the caller's: the host reads it during the call only. The three
  // further arguments are 0. True when the host took the message.
  virtual bool SendMessage(uint32_t type, const Tarnel::Utils::TreeContainer* tree,
                           uint64_t reserved1, uint64_t reserved2, uint64_t reserved3) = 0;

 protected:
  ~IReportChannel() = default;
};

// The host object given to a module's initialisation. Slot 7 is the one a
// module calls; slots 0 to 6 belong to the host.
class IHostObject {
 public:
  virtual void ReservedSlot0() {}
  virtual void ReservedSlot1() {}
  virtual void ReservedSlot2() {}
  virtual void ReservedSlot3() {}
  virtual void ReservedSlot4() {}
  virtual void ReservedSlot5() {}
  virtual void ReservedSlot6() {}
  // Slot 7: the channel for reports. Never null while the module is
  // initialised.
  virtual IReportChannel* GetReportChannel() = 0;

 protected:
  ~IHostObject() = default;
};

static_assert(sizeof(IReportChannel) == sizeof(void*), "IReportChannel is one table pointer");
static_assert(sizeof(IHostObject) == sizeof(void*), "IHostObject is one table pointer");

}  // namespace Vorn::Host

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_object.h"

namespace Vorn::HostTool {

// The host object handed to the module, with a report channel that keeps every
// report it takes as compact JSON text. Thread-safe.
class HostObject final : public Host::IHostObject, public Host::IReportChannel {
 public:
  struct Report {
    uint32_t type;
    std::string json;  // the received tree as compact JSON
  };

  HostObject() = default;
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  ~HostObject() = default;

  Host::IReportChannel* GetReportChannel() override;
  bool SendMessage(uint32_t type, const Tarnel::Utils::TreeContainer* tree, uint64_t reserved1,
                   uint64_t reserved2, uint64_t reserved3) override;

  // With false, the channel refuses every later message.
  void SetAccepting(bool accept);
  std::vector<Report> TakeReports();

 private:
  std::mutex mutex;
  bool accepting = true;
  std::vector<Report> reports;
};

}  // namespace Vorn::HostTool

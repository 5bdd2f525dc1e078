#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_object.h"

namespace Vorn::HostTool {

// The host object handed to the module, with a report channel that keeps every
// report it takes as compact JSON text. Thread-safe: the module sends a report
// on the thread that delivered the event asking for it, so reports are kept
// per thread and commands running at once never take each other's.
class HostServices final : public Host::IHostObject, public Host::IReportChannel {
 public:
  struct Report {
    uint32_t type;
    std::string json;  // the received tree as compact JSON
  };

  HostServices() = default;
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;
  ~HostServices() = default;

  Host::IReportChannel* GetReportChannel() override;
  bool SendMessage(uint32_t type, const Tarnel::Utils::TreeContainer* tree, uint64_t reserved1,
                   uint64_t reserved2, uint64_t reserved3) override;

  // With false, the channel refuses every later message.
  void SetAccepting(bool accept);
  // The reports received on the calling thread since its last call.
  std::vector<Report> TakeReports();

 private:
  std::mutex mutex;
  bool accepting = true;
  std::map<std::thread::id, std::vector<Report>> reports;  // by receiving thread
};

}  // namespace Vorn::HostTool

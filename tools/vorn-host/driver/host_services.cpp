/*
 * Acts as both host object and report channel: SendMessage turns each accepted tree into JSON and
 * files it under the calling thread, and TakeReports empties that thread's list. A report must
 * therefore be taken on the thread that received it.
 */
#include "tools/vorn-host/driver/host_services.h"

#include "host/tarnel/string.h"

namespace Vorn::HostTool {

Host::IReportChannel* HostServices::GetReportChannel() { return this; }

bool HostServices::SendMessage(uint32_t type, const Tarnel::Utils::TreeContainer* tree, uint64_t,
                               uint64_t, uint64_t) {
  std::lock_guard lock(mutex);
  if (!accepting || tree == nullptr) {
    return false;
  }
  Tarnel::Utils::String json;
  if (!tree->ToJsonString(json)) {
    return false;
  }
  // Copies by length, so the stored text does not depend on the String's lifetime.
  reports[std::this_thread::get_id()].push_back(Report{type, std::string(json.text, json.length)});
  return true;
}

void HostServices::SetAccepting(bool accept) {
  std::lock_guard lock(mutex);
  accepting = accept;
}

std::vector<HostServices::Report> HostServices::TakeReports() {
  std::lock_guard lock(mutex);
  std::vector<Report> taken;
  const auto mine = reports.find(std::this_thread::get_id());
  if (mine != reports.end()) {
    taken.swap(mine->second);
    reports.erase(mine);
  }
  return taken;
}

}  // namespace Vorn::HostTool

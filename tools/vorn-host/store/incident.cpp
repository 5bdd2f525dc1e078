#include "tools/vorn-host/store/incident.h"

namespace Vorn::HostTool {

const char* IncidentStateName(IncidentState state) {
  switch (state) {
    case IncidentState::kStopped:
      return "stopped";
    case IncidentState::kKilled:
      return "killed";
    case IncidentState::kReleased:
      return "released";
    case IncidentState::kGone:
      break;
  }
  return "gone";
}

}  // namespace Vorn::HostTool

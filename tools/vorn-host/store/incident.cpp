/*
 * Turns an incident record into its JSON form, with the state written as a word. Fields are
 * inserted in the order readers will see them, since ordered_json keeps insertion order.
 */
#include "tools/vorn-host/store/incident.h"

#include "tools/vorn-host/platform/host_platform.h"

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
      // Leaves the switch, so a value outside the enum also reads as "gone".
      break;
  }
  return "gone";
}

nlohmann::ordered_json IncidentDocument(const Incident& incident) {
  nlohmann::ordered_json element;
  element["id"] = incident.id;
  // Times as --at takes them back.
  element["detected"] = IsoTimeText(incident.detected);
  element["first_change"] = IsoTimeText(incident.firstChange);
  element["user"] = incident.user;
  element["executables"] = incident.executables;
  // Set up front so that an incident without processes shows an empty list, not null.
  element["processes"] = nlohmann::ordered_json::array();
  for (const IncidentProcess& process : incident.processes) {
    element["processes"].push_back({{"pid", process.processId},
                                    {"start_time", process.startTime},
                                    {"executable", process.executable},
                                    {"command_line", process.commandLine}});
  }
  element["files"] = incident.files;
  // The detector's own document; kept as text should it not be one.
  element["signals"] = nlohmann::ordered_json::parse(incident.signals, nullptr, false);
  // With exceptions turned off, parse marks bad text as discarded instead of throwing, so one
  // malformed value does not lose the whole document.
  if (element["signals"].is_discarded()) {
    element["signals"] = incident.signals;
  }
  element["state"] = IncidentStateName(incident.state);
  element["response"] = incident.response;
  return element;
}

}  // namespace Vorn::HostTool

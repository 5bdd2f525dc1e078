#pragma once

#include <string>
#include <vector>

#include "tools/vorn-host/platform/process_control.h"
#include "tools/vorn-host/store/catalogue.h"

namespace Vorn::HostTool {

// What the user does about an incident's stopped processes.
enum class IncidentAction {
  kRelease,  // continue them: the alarm was a false one
  kKill,     // end them
};

// What came of the action for one process of the incident.
struct ProcessOutcome {
  IncidentProcess process;
  ProcessAct act = ProcessAct::kFailed;
  std::string reason;  // kGone, kFailed: why
};

struct IncidentResponse {
  std::vector<ProcessOutcome> processes;          // in the incident's order
  size_t done = 0;                                // how many got the signal
  IncidentState state = IncidentState::kStopped;  // the incident's state now
  std::string unrecorded;                         // when the new state could not be recorded: why
};

// Continues or kills each process of `incident` that is still the process
// recorded (never another that was given its id since), and records the
// incident's new state in `catalogue`: released or killed when a process got
// the signal; gone when none was left (a killed incident stays killed); as it
// was when the processes are there but could not be signalled.
IncidentResponse RespondToIncident(Catalogue& catalogue, const Incident& incident,
                                   IncidentAction action);

}  // namespace Vorn::HostTool

/*
 * Sends each process of an incident a continue or a kill, then derives from the outcomes one state
 * for the whole incident. The catalogue is written only when that state differs from the one
 * passed in.
 */
#include "tools/vorn-host/operations/incident_response.h"

namespace Vorn::HostTool {

IncidentResponse RespondToIncident(Catalogue& catalogue, const Incident& incident,
                                   IncidentAction action) {
  IncidentResponse response;
  size_t gone = 0;
  for (const IncidentProcess& process : incident.processes) {
    ProcessOutcome outcome;
    outcome.process = process;
    outcome.act = action == IncidentAction::kRelease
                      ? ContinueProcess(process.processId, process.startTime, outcome.reason)
                      : KillProcess(process.processId, process.startTime, outcome.reason);
    response.done += outcome.act == ProcessAct::kDone ? 1 : 0;
    gone += outcome.act == ProcessAct::kGone ? 1 : 0;
    response.processes.push_back(std::move(outcome));
  }
  response.state = incident.state;
  // One signalled process is enough: one done and two gone still gives released or killed. An
  // incident without processes counts 0 gone of 0 and becomes gone, unless it was killed.
  if (response.done != 0) {
    response.state =
        action == IncidentAction::kRelease ? IncidentState::kReleased : IncidentState::kKilled;
  } else if (gone == incident.processes.size() && incident.state != IncidentState::kKilled) {
    response.state = IncidentState::kGone;
  }
  if (response.state != incident.state &&
      !catalogue.SetIncidentState(incident.id, response.state, response.unrecorded)) {
    // The response must not claim a state the catalogue did not take, although the signals have
    // been sent.
    response.state = incident.state;
  }
  return response;
}

}  // namespace Vorn::HostTool

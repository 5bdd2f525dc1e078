#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Vorn::HostTool {

// Where the processes of an incident stand.
enum class IncidentState : int {
  kStopped = 1,   // stopped when the incident was detected, and not acted on since
  kKilled = 2,    // ended by the watch or by `kill`
  kReleased = 3,  // continued by `release`: the alarm was a false one
  kGone = 4,      // none of its processes was left to act on
};

// One process of an incident, as it was when the incident was detected.
struct IncidentProcess {
  uint32_t processId = 0;
  // Its start time (ProcessInfo::startTime): what tells it from a later
  // process given the same id.
  uint64_t startTime = 0;
  std::string executable;
  std::vector<std::string> commandLine;
};

// A writer the watch judged to be encrypting files, and what it did about it.
struct Incident {
  int64_t id = 0;           // given by the catalogue, from 1 in the order of detection
  int64_t detected = 0;     // nanoseconds since 1970
  int64_t firstChange = 0;  // the time T of the writer's first suspicious change, likewise
  uint32_t user = 0;        // the writer's user id
  std::vector<std::string> executables;  // every program of the writer's group
  std::vector<IncidentProcess> processes;
  // The files it changed, as the catalogue keeps original paths: each as it
  // was before `firstChange` is what a restore of the incident brings back.
  std::vector<std::string> files;
  // Why it was judged so: a JSON object of each signal's value and the
  // threshold, as the detector gives it.
  std::string signals;
  IncidentState state = IncidentState::kStopped;
  std::string response;  // what the watch did, in words: "stopped", "killed", ...
};

// The word for `state`: "stopped", "killed", "released" or "gone".
const char* IncidentStateName(IncidentState state);

// `incident` as a JSON object, every field: what `incidents --json` lists and
// the watch's alert carries.
nlohmann::ordered_json IncidentDocument(const Incident& incident);

}  // namespace Vorn::HostTool

#pragma once

#include <string>

#include "tools/vorn-host/operations/backup.h"
#include "tools/vorn-host/operations/incident_response.h"
#include "tools/vorn-host/operations/list.h"
#include "tools/vorn-host/operations/prune.h"
#include "tools/vorn-host/operations/restore_backup.h"
#include "tools/vorn-host/operations/restore_all.h"
#include "tools/vorn-host/platform/output.h"
#include "tools/vorn-host/store/catalogue.h"
#include "tools/vorn-host/store/store_check.h"

// How the command line shows what the operations return: one line a file,
// names escaped, and the exit status each result stands for.
namespace Vorn::HostTool {

// One line of `backup`: "backed up", "already held" or "not backed up".
void PrintBackup(const std::string& path, const BackupResult& result, Output& output);
int StatusOf(const BackupResult& result);

// `list`: a table, or the module's JSON with `json`.
int PrintList(const Listing& listing, bool json, Output& output);

// `restore`: one line, or on an ambiguous key the digests it begins.
int PrintRestore(const std::string& key, const RestoreResult& result, Output& output);

// `restore-all`: a line a backup, then the count.
int PrintRestoreAll(const std::string& destination, const RestoreAllResult& result, Output& output);
// `check`: a line a file that is not as it should be, then the count; with
// `json` one document. Exit status 1 when a file is damaged or unreadable.
int PrintCheck(const CheckReport& report, bool json, Output& output);

// `history`: a line a version, oldest first, or with `json` one document.
// What a prune removed, with the keep window (nanoseconds) it kept; the exit
// status.
int PrintPrune(const PruneResult& result, int64_t keepWindow, Output& output);

int PrintHistory(const std::string& path, const std::vector<CatalogueRow>& rows, bool json,
                 Output& output);

// `which` says which version of each file it is: "the newest of each path".
int PrintRestoreTree(const std::string& root, const RestoreAllResult& result,
                     const std::string& which, Output& output);

// `incidents`: a line an incident, or with `json` one document of every field,
// the signals that tripped the detector included.
int PrintIncidents(const std::vector<Incident>& incidents, bool json, Output& output);

// `release`, `kill`: a line a process, then the incident's state. Exit status
// 1 when no process got the signal.
int PrintResponse(const Incident& incident, IncidentAction action, const IncidentResponse& response,
                  Output& output);

}  // namespace Vorn::HostTool

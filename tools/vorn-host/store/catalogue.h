#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include "tools/vorn-host/store/incident.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Vorn::HostTool {

// What happened to a file below the watched folders, as the catalogue keeps it.
enum class FileChange : int {
  kBackedUp = 1,     // its content was stored
  kAlreadyHeld = 2,  // its content was held already: it is this path's content from now on
  kDeleted = 3,      // it is gone from this path
  kCreated = 4,      // a new file appeared at this path; its content comes with its backup
  kRenamedTo = 5,    // it went from this path to `otherPath`, below the folders
  // It came from `otherPath` by a rename, with the content that path had
  // then (none when the catalogue knew none): this path's from now on.
  kRenamedFrom = 6,
};

// One row of the catalogue: one thing that happened to one path.
struct CatalogueRow {
  int64_t id = 0;    // in the order the rows were added
  int64_t time = 0;  // nanoseconds since 1970 (CLOCK_REALTIME)
  FileChange change = FileChange::kBackedUp;
  std::string path;    // the file's path, as the store keeps original paths
  std::string digest;  // kBackedUp, kAlreadyHeld: the content's SHA-256 text
  uint64_t size = 0;
  uint32_t mode = 0;       // the file's permission bits; 0 when not known
  uint32_t owner = 0;      // its owner's user id
  int64_t modified = 0;    // its last change of content, nanoseconds since 1970; 0: not known
  uint32_t processId = 0;  // the writer, when known
  std::string executable;  // the writer's program, when known
  std::string otherPath;   // kRenamedTo, kRenamedFrom: the path at the rename's other end
};

// The history of the files below the watched folders, kept with the store in
// an SQLite database ("catalogue.db", write-ahead log). The containers stay
// the truth for content, the catalogue is the truth for history: a content is
// restored by its digest, and the catalogue tells which digest a path had
// when. A store that keeps no catalogue, or one that was lost, gets one
// filled from what the containers hold (one row a container, at its time).
// One Catalogue object per process and store; its calls may come from any
// thread, and each is carried out whole before the next (a transaction of one
// thread's is never joined by another's rows).
class Catalogue {
 public:
  Catalogue() = default;
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // "catalogue.db" in `storeDirectory`.
  static std::string PathIn(const std::string& storeDirectory);
  // Whether the store keeps a catalogue.
  static bool Exists(const std::string& storeDirectory);
  // Whether this build keeps catalogues at all (it needs SQLite).
  static bool Available();

  // Opens the catalogue of the store, creating it when there is none. A file
  // there that is no catalogue is kept beside it, under the name `aside`
  // then tells, and a new one is made. False with `error` when no catalogue
  // can be had at all.
  bool Open(const std::string& storeDirectory, std::string& aside, std::string& error);
  // Whether Open made the catalogue just now: it holds nothing yet.
  bool Created() const { return created; }

  // Adds `rows` in one transaction, each given its id. False with `error`
  // when they could not be written; then none of them is kept.
  bool Add(std::vector<CatalogueRow>& rows, std::string& error);

  // Whether SQLite finds the database whole; false with what it found in
  // `error`.
  bool Check(std::string& error) const;

  // Every row of `path`, oldest first.
  std::vector<CatalogueRow> History(const std::string& path) const;
  // Every path's last content row at or before `time`, in the order of the
  // paths: a kBackedUp, kAlreadyHeld or kRenamedFrom row with a digest. A
  // path whose last row by then (creations aside, which tell no content) is
  // a deletion, a rename away or a rename of unknown content is left out.
  std::vector<CatalogueRow> StateAt(int64_t time) const;
  // The last content row of every path below the folder `folder`, now.
  std::vector<CatalogueRow> PathsBelow(const std::string& folder) const;
  // The last content row of `path`, now; nothing when it is gone or its
  // content is not known.
  std::optional<CatalogueRow> NewestOf(const std::string& path) const;
  // Every path's last content row, as StateAt the end of time.
  std::vector<CatalogueRow> Newest() const;
  // Whether a row of the catalogue names the content `digest`.
  bool Names(const std::string& digest) const;
  // Until when each content the catalogue names was some path's content:
  // the latest time a path's next row (another content, or its deletion)
  // ended it, or kStillCurrent while a path has it now. A restore to any time
  // after that needs the content no longer.
  static constexpr int64_t kStillCurrent = INT64_MAX;
  std::map<std::string, int64_t> ContentEnds() const;
  // The time of the first row; nothing when the catalogue is empty.
  std::optional<int64_t> FirstTime() const;

  // Records `incident` and its processes in one synced transaction and gives
  // it its id. False with `error` when it could not be written; then nothing
  // of it is kept and its id stays as it was.
  bool AddIncident(Incident& incident, std::string& error);
  // Every incident, in the order of their ids.
  std::vector<Incident> Incidents() const;
  // The incident `id`; nothing when there is none.
  std::optional<Incident> FindIncident(int64_t id) const;
  // Records that the processes of incident `id` are now in `state`. False with
  // `error` when there is no such incident or it could not be written.
  bool SetIncidentState(int64_t id, IncidentState state, std::string& error);
  // Replaces the files of incident `id` and the time of its first change
  // (the watch learns of more as the events of its processes come in after
  // they were stopped).
  // `joined`: processes that joined it, kept with it from now on.
  bool UpdateIncident(int64_t id, const std::vector<std::string>& files, int64_t firstChange,
                      const std::vector<IncidentProcess>& joined, std::string& error);

 private:
  bool Execute(const char* sql, std::string& error) const;
  // Carries out `steps` in one transaction, whose commit syncs the log when
  // `synced`; rolled back with the database's words in `error` when they
  // return false. With `mutex` held.
  bool Write(bool synced, const std::function<bool()>& steps, std::string& error);
  bool InsertRows(std::vector<CatalogueRow>& rows);
  bool InsertIncidentProcesses(int64_t id, const std::vector<IncidentProcess>& processes);
  // The incident `id`, or every one for 0.
  std::vector<Incident> SelectIncidents(int64_t id) const;
  std::vector<CatalogueRow> Select(const std::string& sql, const std::string* text, int64_t number,
                                   const std::string* upper = nullptr) const;
  // StateAt of the paths that `where` (over `row`, with ?1 and ?3) picks.
  std::vector<CatalogueRow> Present(const char* where, const std::string* text, int64_t time,
                                    const std::string* upper = nullptr) const;
  // The statement of `sql`, prepared on the first call and kept until the
  // connection closes: preparing it anew costs as much as the write of a
  // row. Null when it does not prepare. Called with `mutex` held.
  sqlite3_stmt* Prepared(const std::string& sql) const;
  // Finalises the kept statements and closes the connection.
  void Close();

  // Held for each call: the connection's own lock keeps each of its calls
  // whole, not a transaction that spans several.
  mutable std::mutex mutex;
  sqlite3* database = nullptr;
  mutable std::map<std::string, sqlite3_stmt*> prepared;  // of `database`
  bool created = false;
  bool durable = true;  // every commit syncs the log (synchronous=FULL)
};

// Adds to `catalogue` a row for every sound container in `backupDirectory`
// that it names no row of (a store that kept no catalogue, one made anew,
// backups whose row a power loss took): "backed up" at the container's
// time, at the path the container records. `added` counts them. False with
// `error` when they could not be written.
bool RecordContainers(Catalogue& catalogue, const std::string& backupDirectory, size_t& added,
                      std::string& error);

}  // namespace Vorn::HostTool

#include "tools/vorn-host/store/catalogue.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The version of the layout below. A catalogue of an older one is brought up
// to it in place (kUpgrades); one of any other is no catalogue of this host's.
constexpr int kLayoutVersion = 3;

constexpr const char* kLayout =
    "CREATE TABLE IF NOT EXISTS changes ("
    " id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"
    " change INTEGER NOT NULL,"
    " path BLOB NOT NULL,"
    " digest TEXT,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " mode INTEGER NOT NULL DEFAULT 0,"
    " owner INTEGER NOT NULL DEFAULT 0,"
    " modified INTEGER NOT NULL DEFAULT 0,"
    " pid INTEGER NOT NULL DEFAULT 0,"
    " executable BLOB,"
    " other_path BLOB);"
    "CREATE INDEX IF NOT EXISTS changes_of_a_path ON changes(path, time, id);"
    // Whether a container is named, and where the history begins, without a
    // walk through every row.
    "CREATE INDEX IF NOT EXISTS changes_of_a_content ON changes(digest);"
    "CREATE INDEX IF NOT EXISTS changes_in_time ON changes(time);"
    // The writers the watch stopped. A list (executables, files, a command
    // line) is its items each ended by a NUL, which no path or word holds.
    "CREATE TABLE IF NOT EXISTS incidents ("
    " id INTEGER PRIMARY KEY,"
    " detected INTEGER NOT NULL,"
    " first_change INTEGER NOT NULL,"
    " user INTEGER NOT NULL,"
    " executables BLOB NOT NULL,"
    " files BLOB NOT NULL,"
    " signals TEXT NOT NULL,"
    " state INTEGER NOT NULL,"
    " response TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS incident_processes ("
    " incident INTEGER NOT NULL REFERENCES incidents(id),"
    " pid INTEGER NOT NULL,"
    " start_time INTEGER NOT NULL,"
    " executable BLOB NOT NULL,"
    " command_line BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS processes_of_an_incident ON incident_processes(incident);";

// kUpgrades[v - 1] takes a catalogue of layout v to layout v + 1, keeping
// its rows.
constexpr const char* kUpgrades[] = {
    // 2: a rename names the path at its other end.
    "ALTER TABLE changes ADD COLUMN other_path BLOB;",
    // 3: the incidents, whose tables the layout makes where there are none.
    "",
};
static_assert(std::size(kUpgrades) == kLayoutVersion - 1);

constexpr const char* kColumns =
    "id, time, change, path, digest, size, mode, owner, modified, pid, executable, other_path";

constexpr const char* kInsert =
    "INSERT INTO changes (time, change, path, digest, size, mode, owner, modified, pid, "
    "executable, other_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";

// A prepared statement, finalised when it goes; or one the catalogue keeps,
// reset and cleared of its bindings when it goes, so that it holds no read
// of the database open between calls.
class Statement {
 public:
  Statement(sqlite3* database, const char* sql) : owned(true) {
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
      statement = nullptr;
    }
  }
  explicit Statement(sqlite3_stmt* kept) : statement(kept), owned(false) {}
  ~Statement() {
    if (owned) {
      sqlite3_finalize(statement);
    } else if (statement != nullptr) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Valid() const { return statement != nullptr; }
  sqlite3_stmt* Get() const { return statement; }

  void BindText(int index, const std::string& text) {
    sqlite3_bind_blob(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void BindNumber(int index, int64_t number) { sqlite3_bind_int64(statement, index, number); }

  std::string Text(int column) const {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data == nullptr ? std::string()
                           : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  int64_t Number(int column) const { return sqlite3_column_int64(statement, column); }

 private:
  sqlite3_stmt* statement = nullptr;
  const bool owned;
};

// Runs a statement that returns no rows.
bool Done(const Statement& statement) {
  return statement.Valid() && sqlite3_step(statement.Get()) == SQLITE_DONE;
}

CatalogueRow RowOf(const Statement& statement) {
  CatalogueRow row;
  row.id = statement.Number(0);
  row.time = statement.Number(1);
  row.change = static_cast<FileChange>(statement.Number(2));
  row.path = statement.Text(3);
  row.digest = statement.Text(4);
  row.size = static_cast<uint64_t>(statement.Number(5));
  row.mode = static_cast<uint32_t>(statement.Number(6));
  row.owner = static_cast<uint32_t>(statement.Number(7));
  row.modified = statement.Number(8);
  row.processId = static_cast<uint32_t>(statement.Number(9));
  row.executable = statement.Text(10);
  row.otherPath = statement.Text(11);
  return row;
}

// A list as a column keeps it: each item ended by a NUL.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    text += item;
    text += '\0';
  }
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

constexpr const char* kIncidentColumns =
    "id, detected, first_change, user, executables, files, signals, state, response";

Incident IncidentOf(const Statement& statement) {
  Incident incident;
  incident.id = statement.Number(0);
  incident.detected = statement.Number(1);
  incident.firstChange = statement.Number(2);
  incident.user = static_cast<uint32_t>(statement.Number(3));
  incident.executables = Split(statement.Text(4));
  incident.files = Split(statement.Text(5));
  incident.signals = statement.Text(6);
  incident.state = static_cast<IncidentState>(statement.Number(7));
  incident.response = statement.Text(8);
  return incident;
}

}  // namespace

Catalogue::~Catalogue() { Close(); }

void Catalogue::Close() {
  for (const auto& [sql, statement] : prepared) {
    sqlite3_finalize(statement);
  }
  prepared.clear();
  sqlite3_close(database);
  database = nullptr;
}

sqlite3_stmt* Catalogue::Prepared(const std::string& sql) const {
  const auto kept = prepared.find(sql);
  if (kept != prepared.end()) {
    return kept->second;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  prepared.emplace(sql, statement);
  return statement;
}

bool Catalogue::Available() { return true; }

bool Catalogue::Execute(const char* sql, std::string& error) const {
  char* message = nullptr;
  if (sqlite3_exec(database, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(database);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool Catalogue::Open(const std::string& storeDirectory, std::string& aside, std::string& error) {
  const std::string path = PathIn(storeDirectory);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Close();
    // An empty file is what a start killed before the layout was written
    // leaves: nothing to keep.
    FileStamp stamp;
    const bool existed = ReadFileStamp(path, stamp) && stamp.size > 0;
    if (sqlite3_open_v2(path.c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
                            SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      error = "cannot open the catalogue " + path + ": " +
              (database != nullptr ? sqlite3_errmsg(database) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(database, 10000);
    // The write-ahead log keeps the catalogue whole through a kill or a power
    // loss; Add says which commits it syncs.
    std::string why;
    bool sound = Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", why);
    durable = true;
    int version = 0;
    if (sound) {
      Statement read(database, "PRAGMA user_version;");
      sound = read.Valid() && sqlite3_step(read.Get()) == SQLITE_ROW;
      version = sound ? static_cast<int>(read.Number(0)) : 0;
    }
    const bool older = version >= 1 && version < kLayoutVersion;
    if (sound && existed && version != kLayoutVersion && !older) {
      // A database with no table at all is what a start killed before the
      // layout was committed leaves; anything else is another's.
      Statement tables(database, "SELECT count(*) FROM sqlite_master;");
      sound = tables.Valid() && sqlite3_step(tables.Get()) == SQLITE_ROW && tables.Number(0) == 0;
      why = "a database of another kind";
    }
    if (sound) {
      // The upgrades, the layout and its version in one transaction: a kill
      // between them leaves none of them.
      std::string steps = "BEGIN IMMEDIATE; ";
      for (int from = older ? version : kLayoutVersion; from < kLayoutVersion; ++from) {
        steps += kUpgrades[from - 1];
      }
      steps += std::string(kLayout) + " PRAGMA user_version=" + std::to_string(kLayoutVersion) +
               "; COMMIT;";
      sound = Execute(steps.c_str(), why);
      if (!sound) {
        std::string ignored;
        Execute("ROLLBACK;", ignored);
      }
    }
    if (sound) {
      created = !existed || version == 0;
      return true;
    }
    if (attempt == 1) {
      error = "cannot make the catalogue " + path + ": " + why;
      return false;
    }
    // Kept for whoever wants to look at it; the history starts again from
    // what the containers hold.
    Close();
    aside = path + ".damaged-" + std::to_string(NowNanoseconds() / 1000000000);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::rename((path + suffix).c_str(), (aside + suffix).c_str());
    }
  }
  return false;
}

bool Catalogue::Write(bool synced, const std::function<bool()>& steps, std::string& error) {
  if (durable != synced &&
      !Execute(synced ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", error)) {
    return false;
  }
  durable = synced;
  if (!Done(Statement(Prepared("BEGIN IMMEDIATE;")))) {
    error = sqlite3_errmsg(database);
    return false;
  }
  if (!steps()) {
    error = sqlite3_errmsg(database);
    std::string ignored;
    Execute("ROLLBACK;", ignored);
    return false;
  }
  if (!Done(Statement(Prepared("COMMIT;")))) {
    error = sqlite3_errmsg(database);
    return false;
  }
  return true;
}

bool Catalogue::Add(std::vector<CatalogueRow>& rows, std::string& error) {
  const std::lock_guard lock(mutex);
  // Under NORMAL a power loss takes the commits since the log was last
  // synced. The rows of stored contents come back from their containers, which
  // are durable before their rows are added (RecordContainers), so those
  // commits go unsynced, and cost a backup little. Any other row (a deletion,
  // a copy of a content held already, a rename) no container can tell again:
  // its commit syncs the log, and with it every commit before.
  const bool replayable = std::all_of(rows.begin(), rows.end(), [](const CatalogueRow& row) {
    return row.change == FileChange::kBackedUp;
  });
  return Write(
      !replayable, [this, &rows] { return InsertRows(rows); }, error);
}

bool Catalogue::InsertRows(std::vector<CatalogueRow>& rows) {
  Statement insert(Prepared(kInsert));
  bool written = insert.Valid();
  for (size_t i = 0; written && i < rows.size(); ++i) {
    CatalogueRow& row = rows[i];
    sqlite3_reset(insert.Get());
    insert.BindNumber(1, row.time);
    insert.BindNumber(2, static_cast<int>(row.change));
    insert.BindText(3, row.path);
    if (row.digest.empty()) {
      sqlite3_bind_null(insert.Get(), 4);
    } else {
      sqlite3_bind_text(insert.Get(), 4, row.digest.c_str(), -1, SQLITE_TRANSIENT);
    }
    insert.BindNumber(5, static_cast<int64_t>(row.size));
    insert.BindNumber(6, row.mode);
    insert.BindNumber(7, row.owner);
    insert.BindNumber(8, row.modified);
    insert.BindNumber(9, row.processId);
    insert.BindText(10, row.executable);
    insert.BindText(11, row.otherPath);
    written = sqlite3_step(insert.Get()) == SQLITE_DONE;
    row.id = written ? sqlite3_last_insert_rowid(database) : 0;
  }
  return written;
}

std::vector<CatalogueRow> Catalogue::Select(const std::string& sql, const std::string* text,
                                            int64_t number, const std::string* upper) const {
  const std::lock_guard lock(mutex);
  std::vector<CatalogueRow> rows;
  Statement select(Prepared(sql));
  if (!select.Valid()) {
    return rows;
  }
  if (text != nullptr) {
    select.BindText(1, *text);
  }
  select.BindNumber(2, number);
  if (upper != nullptr) {
    select.BindText(3, *upper);
  }
  while (sqlite3_step(select.Get()) == SQLITE_ROW) {
    rows.push_back(RowOf(select));
  }
  return rows;
}

bool Catalogue::Check(std::string& error) const {
  const std::lock_guard lock(mutex);
  Statement check(database, "PRAGMA integrity_check;");
  if (!check.Valid() || sqlite3_step(check.Get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(database);
    return false;
  }
  const std::string verdict = check.Text(0);
  if (verdict != "ok") {
    error = verdict;
    return false;
  }
  return true;
}

std::vector<CatalogueRow> Catalogue::History(const std::string& path) const {
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM changes WHERE path = ?1 AND ?2 = ?2 ORDER BY time, id;";
  return Select(sql, &path, 0);
}

std::vector<CatalogueRow> Catalogue::Present(const char* where, const std::string* text,
                                             int64_t time, const std::string* upper) const {
  // Each path's last row at or before the time, creations aside: a new file
  // has no content until its backup, which may be recorded before the
  // creation's notice is. Only a row with content keeps the path.
  const std::string creation = std::to_string(static_cast<int>(FileChange::kCreated));
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM changes AS row WHERE " + where +
      " AND row.time <= ?2 AND row.id = (SELECT id FROM changes WHERE path = row.path AND time "
      "<= ?2 AND change <> " +
      creation + " ORDER BY time DESC, id DESC LIMIT 1) AND row.change IN (" +
      std::to_string(static_cast<int>(FileChange::kBackedUp)) + ", " +
      std::to_string(static_cast<int>(FileChange::kAlreadyHeld)) + ", " +
      std::to_string(static_cast<int>(FileChange::kRenamedFrom)) +
      ") AND row.digest IS NOT NULL ORDER BY row.path;";
  return Select(sql, text, time, upper);
}

std::vector<CatalogueRow> Catalogue::StateAt(int64_t time) const {
  return Present("1", nullptr, time);
}

std::vector<CatalogueRow> Catalogue::Newest() const { return StateAt(INT64_MAX); }

std::vector<CatalogueRow> Catalogue::PathsBelow(const std::string& folder) const {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  if (prefix.empty()) {
    return Newest();
  }
  // The paths that begin with the prefix are those from it up to, not
  // including, the prefix with its last byte ('/') counted one up.
  std::string upper = prefix;
  upper.back() = static_cast<char>(upper.back() + 1);
  return Present("row.path >= ?1 AND row.path < ?3", &prefix, INT64_MAX, &upper);
}

std::optional<CatalogueRow> Catalogue::NewestOf(const std::string& path) const {
  std::vector<CatalogueRow> rows = Present("row.path = ?1", &path, INT64_MAX);
  if (rows.empty()) {
    return std::nullopt;
  }
  return std::move(rows.front());
}

bool Catalogue::Names(const std::string& digest) const {
  const std::lock_guard lock(mutex);
  Statement select(Prepared("SELECT 1 FROM changes WHERE digest = ?1 LIMIT 1;"));
  if (!select.Valid()) {
    return false;
  }
  sqlite3_bind_text(select.Get(), 1, digest.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(select.Get()) == SQLITE_ROW;
}

std::map<std::string, int64_t> Catalogue::ContentEnds() const {
  const std::lock_guard lock(mutex);
  std::map<std::string, int64_t> ends;
  // Each content row with the time of its path's next row that changes what
  // the path holds (a creation only announces the backup that follows).
  const auto kind = [](FileChange change) { return std::to_string(static_cast<int>(change)); };
  const std::string sql =
      "SELECT digest, max(coalesce(next, " + std::to_string(kStillCurrent) +
      ")) FROM (SELECT digest, change, lead(time) OVER (PARTITION BY path ORDER BY time, id) "
      "AS next FROM changes WHERE change <> " +
      kind(FileChange::kCreated) + ") WHERE change IN (" + kind(FileChange::kBackedUp) + ", " +
      kind(FileChange::kAlreadyHeld) + ", " + kind(FileChange::kRenamedFrom) +
      ") AND digest IS NOT NULL AND digest <> '' GROUP BY digest;";
  Statement select(database, sql.c_str());
  if (!select.Valid()) {
    return ends;
  }
  while (sqlite3_step(select.Get()) == SQLITE_ROW) {
    ends[select.Text(0)] = select.Number(1);
  }
  return ends;
}

std::optional<int64_t> Catalogue::FirstTime() const {
  const std::lock_guard lock(mutex);
  Statement select(Prepared("SELECT min(time) FROM changes;"));
  if (!select.Valid() || sqlite3_step(select.Get()) != SQLITE_ROW ||
      sqlite3_column_type(select.Get(), 0) == SQLITE_NULL) {
    return std::nullopt;
  }
  return select.Number(0);
}

bool Catalogue::AddIncident(Incident& incident, std::string& error) {
  const std::lock_guard lock(mutex);
  // No container tells an incident again: its commit is synced.
  const bool written = Write(
      true,
      [this, &incident] {
        Statement insert(database,
                         "INSERT INTO incidents (detected, first_change, user, executables, "
                         "files, signals, state, response) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                         "?8);");
        if (!insert.Valid()) {
          return false;
        }
        insert.BindNumber(1, incident.detected);
        insert.BindNumber(2, incident.firstChange);
        insert.BindNumber(3, incident.user);
        insert.BindText(4, Joined(incident.executables));
        insert.BindText(5, Joined(incident.files));
        sqlite3_bind_text(insert.Get(), 6, incident.signals.c_str(), -1, SQLITE_TRANSIENT);
        insert.BindNumber(7, static_cast<int>(incident.state));
        sqlite3_bind_text(insert.Get(), 8, incident.response.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert.Get()) != SQLITE_DONE) {
          return false;
        }
        const int64_t id = sqlite3_last_insert_rowid(database);
        const bool each = InsertIncidentProcesses(id, incident.processes);
        if (each) {
          incident.id = id;
        }
        return each;
      },
      error);
  return written;
}

bool Catalogue::InsertIncidentProcesses(int64_t id, const std::vector<IncidentProcess>& processes) {
  Statement process(database,
                    "INSERT INTO incident_processes (incident, pid, start_time, "
                    "executable, command_line) VALUES (?1, ?2, ?3, ?4, ?5);");
  bool each = process.Valid();
  for (size_t i = 0; each && i < processes.size(); ++i) {
    const IncidentProcess& one = processes[i];
    sqlite3_reset(process.Get());
    process.BindNumber(1, id);
    process.BindNumber(2, one.processId);
    process.BindNumber(3, static_cast<int64_t>(one.startTime));
    process.BindText(4, one.executable);
    process.BindText(5, Joined(one.commandLine));
    each = sqlite3_step(process.Get()) == SQLITE_DONE;
  }
  return each;
}

std::vector<Incident> Catalogue::SelectIncidents(int64_t id) const {
  const std::lock_guard lock(mutex);
  std::vector<Incident> incidents;
  const std::string sql = std::string("SELECT ") + kIncidentColumns +
                          " FROM incidents WHERE ?1 = 0 OR id = ?1 ORDER BY id;";
  Statement select(database, sql.c_str());
  Statement processes(database,
                      "SELECT pid, start_time, executable, command_line FROM incident_processes "
                      "WHERE incident = ?1 ORDER BY rowid;");
  if (!select.Valid() || !processes.Valid()) {
    return incidents;
  }
  select.BindNumber(1, id);
  while (sqlite3_step(select.Get()) == SQLITE_ROW) {
    Incident incident = IncidentOf(select);
    sqlite3_reset(processes.Get());
    processes.BindNumber(1, incident.id);
    while (sqlite3_step(processes.Get()) == SQLITE_ROW) {
      IncidentProcess process;
      process.processId = static_cast<uint32_t>(processes.Number(0));
      process.startTime = static_cast<uint64_t>(processes.Number(1));
      process.executable = processes.Text(2);
      process.commandLine = Split(processes.Text(3));
      incident.processes.push_back(std::move(process));
    }
    incidents.push_back(std::move(incident));
  }
  return incidents;
}

std::vector<Incident> Catalogue::Incidents() const { return SelectIncidents(0); }

std::optional<Incident> Catalogue::FindIncident(int64_t id) const {
  if (id <= 0) {
    return std::nullopt;
  }
  std::vector<Incident> found = SelectIncidents(id);
  if (found.empty()) {
    return std::nullopt;
  }
  return std::move(found.front());
}

bool Catalogue::SetIncidentState(int64_t id, IncidentState state, std::string& error) {
  const std::lock_guard lock(mutex);
  bool known = false;
  const bool written = Write(
      true,
      [this, id, state, &known] {
        Statement update(database, "UPDATE incidents SET state = ?1 WHERE id = ?2;");
        if (!update.Valid()) {
          return false;
        }
        update.BindNumber(1, static_cast<int>(state));
        update.BindNumber(2, id);
        if (sqlite3_step(update.Get()) != SQLITE_DONE) {
          return false;
        }
        known = sqlite3_changes(database) == 1;
        return true;
      },
      error);
  if (written && !known) {
    error = "there is no incident " + std::to_string(id);
    return false;
  }
  return written;
}

bool Catalogue::UpdateIncident(int64_t id, const std::vector<std::string>& files,
                               int64_t firstChange, const std::vector<IncidentProcess>& joined,
                               std::string& error) {
  const std::lock_guard lock(mutex);
  return Write(
      true,
      [this, id, &files, firstChange, &joined] {
        if (!InsertIncidentProcesses(id, joined)) {
          return false;
        }
        Statement update(database,
                         "UPDATE incidents SET files = ?1, first_change = ?3 WHERE id = ?2;");
        if (!update.Valid()) {
          return false;
        }
        update.BindText(1, Joined(files));
        update.BindNumber(2, id);
        update.BindNumber(3, firstChange);
        return sqlite3_step(update.Get()) == SQLITE_DONE;
      },
      error);
}

}  // namespace Vorn::HostTool

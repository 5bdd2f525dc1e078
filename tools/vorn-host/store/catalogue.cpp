#include "tools/vorn-host/store/catalogue.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "tools/vorn-host/platform/host_platform.h"

namespace Vorn::HostTool {

namespace {

// The version of the layout below; a catalogue of another is no catalogue of
// this host's.
constexpr int kLayoutVersion = 1;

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
    " executable BLOB);"
    "CREATE INDEX IF NOT EXISTS changes_of_a_path ON changes(path, time, id);"
    // Whether a container is named, and where the history begins, without a
    // walk through every row.
    "CREATE INDEX IF NOT EXISTS changes_of_a_content ON changes(digest);"
    "CREATE INDEX IF NOT EXISTS changes_in_time ON changes(time);";

constexpr const char* kColumns =
    "id, time, change, path, digest, size, mode, owner, modified, pid, executable";

constexpr const char* kInsert =
    "INSERT INTO changes (time, change, path, digest, size, mode, owner, modified, pid, "
    "executable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);";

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
  return row;
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
    // loss; a commit lost to a power loss is made good from the containers.
    std::string why;
    bool sound = Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", why);
    int version = 0;
    if (sound) {
      Statement read(database, "PRAGMA user_version;");
      sound = read.Valid() && sqlite3_step(read.Get()) == SQLITE_ROW;
      version = sound ? static_cast<int>(read.Number(0)) : 0;
    }
    if (sound && existed && version != kLayoutVersion) {
      // A database with no table at all is what a start killed before the
      // layout was committed leaves; anything else is another's.
      Statement tables(database, "SELECT count(*) FROM sqlite_master;");
      sound = tables.Valid() && sqlite3_step(tables.Get()) == SQLITE_ROW && tables.Number(0) == 0;
      why = "a database of another kind";
    }
    if (sound) {
      // The layout and its version in one transaction: a kill between them
      // leaves neither.
      sound = Execute(("BEGIN IMMEDIATE; " + std::string(kLayout) +
                       " PRAGMA user_version=" + std::to_string(kLayoutVersion) + "; COMMIT;")
                          .c_str(),
                      why);
    }
    if (sound) {
      created = !existed || version != kLayoutVersion;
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

bool Catalogue::Add(std::vector<CatalogueRow>& rows, std::string& error) {
  const std::lock_guard lock(mutex);
  if (!Done(Statement(Prepared("BEGIN IMMEDIATE;")))) {
    error = sqlite3_errmsg(database);
    return false;
  }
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
    written = sqlite3_step(insert.Get()) == SQLITE_DONE;
    row.id = written ? sqlite3_last_insert_rowid(database) : 0;
  }
  if (!written) {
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

std::vector<CatalogueRow> Catalogue::Select(const std::string& sql, const std::string* text,
                                            int64_t number) const {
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

std::vector<CatalogueRow> Catalogue::StateAt(int64_t time) const {
  // Each path's last row at or before the time; a deletion leaves it out.
  const std::string sql =
      std::string("SELECT ") + kColumns +
      " FROM changes AS row WHERE row.time <= ?2 AND row.id = (SELECT id FROM changes WHERE "
      "path = row.path AND time <= ?2 ORDER BY time DESC, id DESC LIMIT 1) AND row.change <> " +
      std::to_string(static_cast<int>(FileChange::kDeleted)) + " ORDER BY row.path;";
  return Select(sql, nullptr, time);
}

std::vector<CatalogueRow> Catalogue::Newest() const { return StateAt(INT64_MAX); }

std::vector<CatalogueRow> Catalogue::PathsBelow(const std::string& folder) const {
  std::vector<CatalogueRow> below;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (CatalogueRow& row : Newest()) {
    if (row.path.compare(0, prefix.size(), prefix) == 0) {
      below.push_back(std::move(row));
    }
  }
  return below;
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

std::optional<int64_t> Catalogue::FirstTime() const {
  const std::lock_guard lock(mutex);
  Statement select(Prepared("SELECT min(time) FROM changes;"));
  if (!select.Valid() || sqlite3_step(select.Get()) != SQLITE_ROW ||
      sqlite3_column_type(select.Get(), 0) == SQLITE_NULL) {
    return std::nullopt;
  }
  return select.Number(0);
}

}  // namespace Vorn::HostTool

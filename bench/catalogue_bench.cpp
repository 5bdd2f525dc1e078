// The history of one path (Catalogue::History, what `vorn-host history`
// asks) in a catalogue of 10 million rows: 100,000 paths of 100 versions
// each, every row as a backup writes it. The catalogue is made once, in one
// transaction through one prepared statement with its indexes made after
// the rows, and kept in the benchmarks' data folder for the next run
// (VORN_BENCH_CATALOGUE_ROWS sets another count for a quick run).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "tests/support/temp_dir.h"
#include "tools/vorn-host/store/catalogue.h"

namespace {

using Vorn::HostTool::Catalogue;

constexpr int64_t kVersionsPerPath = 100;
constexpr int64_t kFirstTime = 1767225600LL * 1000000000LL;  // 2026-01-01, in nanoseconds

int64_t HistoryRows() {
  return Vorn::Bench::CountFromEnvironment("VORN_BENCH_CATALOGUE_ROWS", 10000000);
}

int64_t HistoryPaths(int64_t rows) { return std::max<int64_t>(rows / kVersionsPerPath, 1); }

std::string HistoryPath(int64_t index) {
  char path[96];
  std::snprintf(path, sizeof path, "/home/user/documents/project-%03lld/report-%06lld.docx",
                static_cast<long long>(index % 1000), static_cast<long long>(index));
  return path;
}

// Stops the run when a step of the making fails: nothing could be measured.
void Check(sqlite3* database, int result, const char* what) {
  if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
    std::fprintf(stderr, "catalogue_bench: %s: %s\n", what, sqlite3_errmsg(database));
    std::abort();
  }
}

// Fills the catalogue at `file`, made by Catalogue::Open and holding nothing,
// with `rows` rows: round by round a new version of every path, the times
// rising. Its indexes are dropped for the rows and made again after them
// from the layout's own text, which sorts once instead of inserting at
// random; no journal, for a file that is made anew when the making stops.
void Fill(const std::string& file, int64_t rows) {
  sqlite3* database = nullptr;
  Check(database, sqlite3_open(file.c_str(), &database), "opening");
  const auto run = [database](const std::string& sql) {
    Check(database, sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
  };
  run("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;");
  std::vector<std::pair<std::string, std::string>> indexes;  // name, its CREATE statement
  sqlite3_stmt* list = nullptr;
  Check(database,
        sqlite3_prepare_v2(database,
                           "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                           "sql IS NOT NULL;",
                           -1, &list, nullptr),
        "listing the indexes");
  while (sqlite3_step(list) == SQLITE_ROW) {
    indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
  }
  sqlite3_finalize(list);
  for (const auto& [name, sql] : indexes) {
    run("DROP INDEX " + name + ";");
  }
  run("BEGIN;");
  sqlite3_stmt* insert = nullptr;
  Check(database,
        sqlite3_prepare_v2(database,
                           "INSERT INTO changes (time, change, path, digest, size, mode, owner, "
                           "modified, pid, executable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                           "?9, ?10);",
                           -1, &insert, nullptr),
        "preparing the insert");
  const int64_t paths = HistoryPaths(rows);
  const std::string executable = "/usr/bin/soffice.bin";
  std::mt19937_64 random(7);
  char digest[65];
  for (int64_t n = 0; n < rows; ++n) {
    const std::string path = HistoryPath(n % paths);
    std::snprintf(digest, sizeof digest, "%016llx%016llx%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const int64_t time = kFirstTime + n * 1000000;
    sqlite3_bind_int64(insert, 1, time);
    sqlite3_bind_int64(insert, 2, static_cast<int>(Vorn::HostTool::FileChange::kBackedUp));
    sqlite3_bind_blob(insert, 3, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, digest, 64, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 40000 + n % 5000);
    sqlite3_bind_int64(insert, 6, 0644);
    sqlite3_bind_int64(insert, 7, 1000);
    sqlite3_bind_int64(insert, 8, time - 1000000000);
    sqlite3_bind_int64(insert, 9, 4242);
    sqlite3_bind_blob(insert, 10, executable.data(), static_cast<int>(executable.size()),
                      SQLITE_STATIC);
    Check(database, sqlite3_step(insert), "inserting");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  run("COMMIT;");
  for (const auto& [name, sql] : indexes) {
    run(sql + ";");
  }
  run("PRAGMA journal_mode=WAL;");
  sqlite3_close(database);
}

// The catalogue of `rows` rows in the data folder, made when there is none
// whole there (a making cut short leaves no mark, one of an older layout is
// set aside by Open), opened.
std::unique_ptr<Catalogue> CachedCatalogue(int64_t rows) {
  namespace fs = std::filesystem;
  const std::string folder =
      Vorn::Bench::BenchDataFolder() + "/catalogue-" + std::to_string(rows) + "-rows";
  const std::string mark = folder + "/complete";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fs::exists(mark)) {
      auto catalogue = std::make_unique<Catalogue>();
      std::string aside;
      std::string error;
      if (catalogue->Open(folder, aside, error) && !catalogue->Created() && aside.empty()) {
        return catalogue;
      }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    {
      Catalogue empty;
      std::string aside;
      std::string error;
      if (!empty.Open(folder, aside, error)) {
        std::fprintf(stderr, "catalogue_bench: %s\n", error.c_str());
        return nullptr;
      }
    }
    std::fprintf(stderr, "catalogue_bench: making a catalogue of %lld rows in %s\n",
                 static_cast<long long>(rows), folder.c_str());
    Fill(Catalogue::PathIn(folder), rows);
    Vorn::Testing::WriteFile(mark, std::to_string(rows) + "\n");
  }
  return nullptr;
}

// Catalogue::History of one path, a different one each time, in the
// catalogue of HistoryRows rows.
void BM_CatalogueHistory(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::unique_ptr<Catalogue> catalogue = CachedCatalogue(rows);
  if (catalogue == nullptr) {
    state.SkipWithError("no catalogue to ask");
    return;
  }
  std::vector<std::string> asked;
  std::mt19937_64 random(11);
  for (int i = 0; i < 1000; ++i) {
    asked.push_back(
        HistoryPath(static_cast<int64_t>(random() % static_cast<uint64_t>(HistoryPaths(rows)))));
  }
  size_t found = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<Vorn::HostTool::CatalogueRow> history =
        catalogue->History(asked[next++ % asked.size()]);
    found += history.size();
    if (history.empty()) {
      state.SkipWithError("a path without its history");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["versions"] =
      state.iterations() == 0
          ? 0
          : static_cast<double>(found) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CatalogueHistory)->Arg(HistoryRows())->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

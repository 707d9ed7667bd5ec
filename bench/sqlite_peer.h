// The SQLite peer of the durable-commit benchmarks: one-row transactions on
// a WAL database with synchronous=FULL. Built only when the library is
// installed (KEL_HAVE_SQLITE3); otherwise `open` reports it missing.
#pragma once

#include <string>

#ifdef KEL_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace kel::bench {

class SqliteOneRowCommits {
 public:
  SqliteOneRowCommits() = default;
  SqliteOneRowCommits(const SqliteOneRowCommits&) = delete;
  SqliteOneRowCommits& operator=(const SqliteOneRowCommits&) = delete;
  ~SqliteOneRowCommits() {
#ifdef KEL_HAVE_SQLITE3
    if (insert_) sqlite3_finalize(insert_);
    if (db_) sqlite3_close(db_);
#endif
  }

  // False when the database cannot be opened or SQLite is not built in.
  bool open(const std::string& path) {
#ifdef KEL_HAVE_SQLITE3
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(c INTEGER, v TEXT);",
                 nullptr, nullptr, nullptr);
    return sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?)", -1, &insert_, nullptr) == SQLITE_OK;
#else
    (void)path;
    return false;
#endif
  }

  // One transaction inserting one 150-byte row.
  void commit(int i) {
#ifdef KEL_HAVE_SQLITE3
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int(insert_, 1, i);
    sqlite3_bind_text(insert_, 2, row_.c_str(), static_cast<int>(row_.size()), SQLITE_STATIC);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
#else
    (void)i;
#endif
  }

 private:
#ifdef KEL_HAVE_SQLITE3
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
#endif
  std::string row_ = std::string(150, 'x');
};

}  // namespace kel::bench

/*
 * Wraps SQLite's C interface in owning objects and turns its result codes into errors. A database
 * handle prepares statements; a statement takes its parameters in order, is stepped row by row,
 * and gives out the columns of the row it stands on. Binds return the statement so they can be
 * chained, and a failed one surfaces at the next step. Parameter numbers begin at 1, column
 * numbers at 0.
 */
#include "engine/proxy/store/sqlite.h"

#include <sqlite3.h>

namespace zorv::store {
namespace {

Error sqliteError(sqlite3* db, int rc) {
  // The handle's message is the more detailed one but describes its latest call, so it is used
  // only when its code matches `rc`; otherwise the generic text serves.
  std::string text =
      db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended codes keep the primary one in the low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
  int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
    return wrapAs(std::move(text), Error(ErrDamaged));
  return Error(std::move(text));
}

}  // namespace

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept; a later bind that succeeds must not hide it.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Stmt& Stmt::bind(int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, next_++, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bindError_ != 0) return fail(sqliteError(db_, bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, rc));
}

Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

int64_t Stmt::columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Stmt::columnText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  // The byte count keeps text with an embedded NUL whole.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

bool Stmt::columnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Result<Db> Db::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite can hand out a handle even when opening fails, so it is owned before the check and the
  // failure path closes it too.
  Db db(raw);
  if (rc != SQLITE_OK) return fail(sqliteError(raw, rc));
  return db;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!db_) return fail(Error("sql: database is closed"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  if (stmt == nullptr) return fail(Error("sql: empty statement"));
  return Stmt(db_, stmt);
}

Status Db::exec(std::string_view sql) {
  if (!db_) return fail(Error("sql: database is closed"));
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
    sql.remove_prefix(static_cast<size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // white space or a comment
    Stmt stmt(db_, raw);
    if (auto st = stmt.run(); !st) return st;
  }
  return {};
}

int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

Status Db::close() {
  if (!db_) return {};
  // Unlike the destructor's sqlite3_close_v2, this refuses while statements are unfinalized; the
  // handle is then kept, so the call can be repeated.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace zorv::store

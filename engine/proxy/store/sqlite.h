#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorv::store {

// The file is not a database or its pages are damaged: opening it again will not help.
inline constexpr ErrorId ErrDamaged{"database file is damaged"};

class Db;

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        next_(o.next_),
        bindError_(o.bindError_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the next parameter.
  Stmt& bind(std::string_view text);
  Stmt& bind(int64_t value);

  // Steps once: true with a row, false when done.
  Result<bool> step();
  // Steps to the end.
  Status run();

  int64_t columnInt(int i) const;
  std::string columnText(int i) const;
  bool columnIsNull(int i) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int next_ = 1;
  int bindError_ = 0;
};

// An open SQLite database; closed when it goes out of scope.
class Db {
 public:
  // Opens the file read-write, created when missing.
  static Result<Db> Open(const std::string& path);

  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Prepares the first statement of `sql`.
  Result<Stmt> prepare(std::string_view sql);
  // Runs every statement of `sql`, one after another; none may take parameters.
  Status exec(std::string_view sql);
  int64_t lastInsertRowid() const;
  Status close();
  bool isOpen() const { return db_ != nullptr; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace zorv::store

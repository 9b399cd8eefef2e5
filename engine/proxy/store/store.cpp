/*
 * Keeps the active user and the port mappings in SQLite, with passwords encrypted on the way in
 * and decrypted on the way out. Opening checks the paths, opens the file and settles the schema
 * before the store is handed to the caller; from then on each public operation holds one mutex
 * from start to end. A damaged file is not repaired here: the open fails, and a separate function
 * moves the file away so that a new open can start empty.
 */
#include "engine/proxy/store/store.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "engine/pkg/crypt/aesgcm.h"

namespace zorv::store {
namespace {

// The statements are kept byte for byte as earlier installations ran them, tabs included.
constexpr std::string_view kCreateMeta = R"(
		CREATE TABLE IF NOT EXISTS meta (
			key TEXT PRIMARY KEY,
			value TEXT NOT NULL
		);
	)";

constexpr std::string_view kDropProxyMapping = "DROP TABLE IF EXISTS proxy_mapping;";

constexpr std::string_view kCreateProxyMapping = R"(
		CREATE TABLE IF NOT EXISTS proxy_mapping (
			id INTEGER PRIMARY KEY AUTOINCREMENT,
			user_id TEXT NOT NULL DEFAULT '',
			local_port INTEGER NOT NULL DEFAULT 0,
			target_ip TEXT NOT NULL DEFAULT '',
			target_port TEXT NOT NULL DEFAULT '',
			user_name TEXT NOT NULL DEFAULT '',
			password TEXT NOT NULL DEFAULT '',
			protocol TEXT NOT NULL
		);
		CREATE INDEX IF NOT EXISTS idx_proxy_user ON proxy_mapping(user_id);
	)";

constexpr std::string_view kTableExists = R"(
		SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?
	)";

constexpr std::string_view kGetMeta = "SELECT value FROM meta WHERE key = ?";

// Setting a key again replaces the value in its row, so meta holds one row per key.
constexpr std::string_view kSetMeta = R"(
		INSERT INTO meta (key, value) VALUES (?, ?)
		ON CONFLICT(key) DO UPDATE SET value = excluded.value
	)";

// The constant condition lets each filter be appended as " AND ...", whether or not another came
// before it.
constexpr std::string_view kListBase = R"(
		SELECT id, user_id, local_port, target_ip, target_port, user_name, password, protocol
		FROM proxy_mapping WHERE 1=1
	)";

constexpr std::string_view kUpdate = R"(
			UPDATE proxy_mapping SET
				user_id = ?,
				local_port = ?,
				target_ip = ?,
				target_port = ?,
				user_name = ?,
				password = ?,
				protocol = ?
			WHERE id = ?
		)";

constexpr std::string_view kInsert = R"(
		INSERT INTO proxy_mapping (user_id, local_port, target_ip, target_port, user_name, password, protocol)
		VALUES (?, ?, ?, ?, ?, ?, ?)
	)";

constexpr std::string_view kDeleteUser = "DELETE FROM proxy_mapping WHERE user_id = ?";
constexpr std::string_view kDeleteUserPort =
    "DELETE FROM proxy_mapping WHERE user_id = ? AND local_port = ?";
constexpr std::string_view kDeleteID = "DELETE FROM proxy_mapping WHERE id = ?";

constexpr std::string_view kActiveUserKey = "active_user_id";
constexpr std::string_view kProxyMapping = "proxy_mapping";

// COUNT(*) yields a row even when nothing matches, so the count decides and not the presence of a
// row.
Result<bool> tableExists(Db& db, std::string_view table) {
  auto stmt = db.prepare(kTableExists);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind(table).step();
  if (!row) return fail(row.error());
  return *row && stmt->columnInt(0) > 0;
}

// PRAGMA takes no parameters, so the name is written into the text; it is always one of our
// own table names, never outside input.
Result<bool> hasColumn(Db& db, std::string_view table, std::string_view column) {
  auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    // table_info gives one row per column, with the column's name at index 1.
    if (stmt->columnText(1) == column) return true;
  }
}

// SQLite opens whatever has the name: a FIFO in place of the database or its journal would
// block the start for ever.
Status requireRegularFiles(const std::string& path) {
  // A name that cannot be stat'ed is passed over, since a new database and its journals do not
  // exist yet. stat follows symbolic links, so a link to a regular file is accepted and one to a
  // device is not.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string name = path + suffix;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return fail(errorf("{}: not a regular file", name));
  }
  return {};
}

}  // namespace

Result<std::string> SetAsideDamaged(const std::string& path, const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = path + ".damaged-" + stamp;
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(wrapf(Error(ec), "move {} aside", path));
  // A journal of the damaged file must not be replayed into the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    // The suffix goes after the stamp: state.db-wal becomes state.db.damaged-<time>-wal and still
    // matches the name of the moved database.
    if (std::filesystem::exists(path + suffix, ec))
      std::filesystem::rename(path + suffix, aside + suffix, ec);
  }
  return aside;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::string key) {
  if (auto st = requireRegularFiles(path); !st) return fail(wrap(st.error(), "open sqlite"));
  auto db = Db::Open(path);
  if (!db) return fail(wrap(db.error(), "open sqlite"));
  std::unique_ptr<Store> s(new Store(std::move(*db), std::move(key)));
  if (auto st = s->initSchema(); !st) {
    (void)s->db_.close();
    return fail(wrap(st.error(), "init schema"));
  }
  return s;
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  return db_.close();
}

// Runs from Open, before another thread can know the store, so it takes no lock. meta is created
// first and never dropped; the mapping table is dropped only when its layout is too old, and the
// last statements then create it or leave the existing one alone.
Status Store::initSchema() {
  if (auto st = db_.exec(kCreateMeta); !st) return st;
  auto recreate = needsProxyMappingRecreate();
  if (!recreate) return fail(recreate.error());
  if (*recreate) {
    // A table of the older layout: its rows are not carried over.
    if (auto st = db_.exec(kDropProxyMapping); !st) return st;
  }
  return db_.exec(kCreateProxyMapping);
}

// Answers true when an existing table lacks user_id or id. A missing table answers false, as there
// is nothing to drop; that answer and a failed lookup both leave through the same early return.
Result<bool> Store::needsProxyMappingRecreate() {
  auto exists = tableExists(db_, kProxyMapping);
  if (!exists || !*exists) return exists;
  for (std::string_view column : {"user_id", "id"}) {
    auto has = hasColumn(db_, kProxyMapping, column);
    if (!has) return fail(has.error());
    if (!*has) return true;
  }
  return false;
}

Result<std::string> Store::GetActiveUser() {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(kGetMeta);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->bind(kActiveUserKey).step();
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  return stmt->columnText(0);
}

Status Store::SetActiveUser(const std::string& user) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(kSetMeta);
  if (!stmt) return fail(stmt.error());
  return stmt->bind(kActiveUserKey).bind(user).run();
}

// Builds the query with just the filters in use, then decrypts row by row. One password that
// cannot be decrypted fails the whole list, naming its id, so a caller never gets a partial
// result.
Result<std::vector<Entry>> Store::List(const std::string& user, const std::string& host) {
  std::lock_guard lock(mu_);
  std::string sql(kListBase);
  if (!user.empty()) sql += " AND user_id = ?";
  if (!host.empty()) sql += " AND target_ip = ?";
  sql += " ORDER BY id";
  auto stmt = db_.prepare(sql);
  if (!stmt) return fail(stmt.error());
  // Parameters are numbered by position, so the binds repeat the order of the conditions above:
  // with only `host` given, it is parameter 1.
  if (!user.empty()) stmt->bind(user);
  if (!host.empty()) stmt->bind(host);

  std::vector<Entry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    Entry e;
    e.ID = stmt->columnInt(0);
    e.UserID = stmt->columnText(1);
    e.Port = static_cast<int>(stmt->columnInt(2));
    e.Proxy.Addr = config::JoinAddr(stmt->columnText(3), stmt->columnText(4));
    e.Proxy.UserName = stmt->columnText(5);
    auto password = decryptPassword(stmt->columnText(6));
    if (!password) return fail(wrapf(password.error(), "decrypt password id={}", e.ID));
    e.Proxy.Password = std::move(*password);
    e.Proxy.Protocol = stmt->columnText(7);
    out.push_back(std::move(e));
  }
}

// The address and the password are dealt with before any SQL is prepared, so a bad address or a
// failed encryption leaves the database as it was.
Status Store::Save(Entry& e) {
  std::lock_guard lock(mu_);
  auto hp = config::SplitAddr(e.Proxy.Addr);
  if (!hp) return fail(wrap(hp.error(), "split addr"));
  auto password = encryptPassword(e.Proxy.Password);
  if (!password) return fail(wrap(password.error(), "encrypt password"));

  auto stmt = db_.prepare(e.ID > 0 ? kUpdate : kInsert);
  if (!stmt) return fail(stmt.error());
  stmt->bind(e.UserID)
      .bind(int64_t{e.Port})
      .bind(hp->host)
      .bind(hp->port)
      .bind(e.Proxy.UserName)
      .bind(*password)
      .bind(e.Proxy.Protocol);
  // Both statements take the same first seven values; the update has an eighth, the id in its
  // WHERE clause.
  if (e.ID > 0) stmt->bind(e.ID);
  if (auto st = stmt->run(); !st) return st;
  // The last rowid belongs to the connection; the mutex still held keeps another insert through
  // this store from coming in between.
  if (e.ID <= 0) e.ID = db_.lastInsertRowid();
  return {};
}

Status Store::Delete(const std::string& user, int port) {
  std::lock_guard lock(mu_);
  // The statement and the second bind must agree on `port`: kDeleteUser has a single parameter,
  // and binding a second one would fail the run.
  auto stmt = db_.prepare(port <= 0 ? kDeleteUser : kDeleteUserPort);
  if (!stmt) return fail(stmt.error());
  stmt->bind(user);
  if (port > 0) stmt->bind(int64_t{port});
  return stmt->run();
}

Status Store::DeleteByID(int64_t id) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(kDeleteID);
  if (!stmt) return fail(stmt.error());
  return stmt->bind(id).run();
}

Result<std::string> Store::encryptPassword(const std::string& plain) const {
  return crypt::EncryptAES256GCM(key_, plain);
}

Result<std::string> Store::decryptPassword(const std::string& text) const {
  return crypt::DecryptAES256GCM(key_, text);
}

}  // namespace zorv::store

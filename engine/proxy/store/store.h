#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/store/sqlite.h"

namespace zorv::store {

// One local port of one user and the upstream it serves; the password is in clear here and
// encrypted only in the database.
struct Entry {
  int64_t ID = 0;  // 0 until stored
  std::string UserID;
  int Port = 0;
  config::ProxyConfig Proxy;
};

// Moves a damaged database file (and its journal files) aside to "<path>.damaged-<time>" so
// that the next open starts with an empty store; answers the new name of the file.
Result<std::string> SetAsideDamaged(const std::string& path, const Clock& clock);

// The engine's state database: the active user and every user's port mappings.
class Store {
 public:
  // Opens (creating when missing) the database and brings its schema up to date. `key` is the
  // 32-byte store key every password of the file is encrypted under.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, std::string key);

  Status Close();

  // The empty text when none was ever set.
  Result<std::string> GetActiveUser();
  Status SetActiveUser(const std::string& user);

  // Entries in ascending id; an empty `user` or `host` does not filter.
  Result<std::vector<Entry>> List(const std::string& user, const std::string& host);
  // Inserts an entry with ID 0 (and sets its ID) or updates the row of its ID.
  Status Save(Entry& e);
  // Every entry of the user when port <= 0, else that one port.
  Status Delete(const std::string& user, int port);
  Status DeleteByID(int64_t id);

 private:
  Store(Db db, std::string key) : db_(std::move(db)), key_(std::move(key)) {}
  Status initSchema();
  Result<bool> needsProxyMappingRecreate();
  Result<std::string> encryptPassword(const std::string& plain) const;
  Result<std::string> decryptPassword(const std::string& text) const;

  std::mutex mu_;
  Db db_;
  std::string key_;
};

}  // namespace zorv::store

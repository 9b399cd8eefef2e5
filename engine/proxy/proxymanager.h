#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/common/error.h"
#include "engine/proxy/store/store.h"

namespace zorv::proxy {

// The engine's mutable state behind the control API: the active user and the open store.
class Manager {
 public:
  Manager(std::string bindAddr, std::unique_ptr<store::Store> st, std::string activeUserID);
  ~Manager();

  // The start sequence; never returns.
  [[noreturn]] void Run();

  std::string ActiveUser();
  Status Close();

 private:
  std::string bindAddr_;
  std::unique_ptr<store::Store> store_;
  std::string activeUserID_;
  std::mutex mu_;
};

// Opens the store at `dbPath` under the installation's store key and loads the active user.
Result<std::unique_ptr<Manager>> NewManager(const std::string& bindAddr, const std::string& dbPath);

}  // namespace zorv::proxy

#include "engine/proxy/proxymanager.h"

#include <condition_variable>
#include <filesystem>

#include "engine/common/settings.h"
#include "engine/proxy/store/storekey.h"

namespace zorv::proxy {

Result<std::unique_ptr<Manager>> NewManager(const std::string& bindAddr,
                                            const std::string& dbPath) {
  auto key =
      store::ResolveStoreKey(settings(), std::filesystem::path(dbPath).parent_path().string());
  if (!key) return fail(wrap(key.error(), "store key"));
  auto st = store::Store::Open(dbPath, std::move(*key));
  if (!st) return fail(st.error());
  auto user = (*st)->GetActiveUser();
  if (!user) {
    (void)(*st)->Close();
    return fail(wrap(user.error(), "load active user"));
  }
  return std::make_unique<Manager>(bindAddr, std::move(*st), std::move(*user));
}

Manager::Manager(std::string bindAddr, std::unique_ptr<store::Store> st, std::string activeUserID)
    : bindAddr_(std::move(bindAddr)),
      store_(std::move(st)),
      activeUserID_(std::move(activeUserID)) {}

Manager::~Manager() = default;

void Manager::Run() {
  // The engine serves from other threads; this one only parks.
  std::mutex parkMu;
  std::condition_variable park;
  std::unique_lock lock(parkMu);
  for (;;) park.wait(lock);
}

std::string Manager::ActiveUser() {
  std::lock_guard lock(mu_);
  return activeUserID_;
}

Status Manager::Close() {
  std::lock_guard lock(mu_);
  return store_->Close();
}

}  // namespace zorv::proxy

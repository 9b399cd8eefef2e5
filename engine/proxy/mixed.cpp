#include "engine/proxy/mixed.h"

#include "engine/common/files.h"
#include "engine/log/logger.h"
#include "engine/proxy/proxymanager.h"

namespace zorv::proxy {
namespace {

std::string trimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Mixed NewMixed(std::string bindAddr, std::string dataDir) {
  return Mixed(std::move(bindAddr), std::move(dataDir));
}

void Mixed::ListenAndServe() {
  std::string dir = trimSpace(dataDir_);
  if (dir.empty()) {
    log::Errorf("[mixed] data dir is empty");
    return;
  }
  if (auto st = MkdirAll(dir, 0700); !st) {
    log::Errorf("[mixed] create data dir: {}", st.error());
    return;
  }
  auto m = NewManager(bindAddr_, dir + "/state.db");
  if (!m) {
    log::Errorf("[mixed] init manager: {}", m.error());
    return;
  }
  (*m)->Run();
}

}  // namespace zorv::proxy

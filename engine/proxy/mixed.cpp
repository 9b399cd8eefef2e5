/*
 * Prepares the data folder, opens the manager on the database inside it and gives the calling
 * thread to the manager's endless loop. A failure on the way is reported to both the log and
 * standard error, and the start then ends by returning.
 */
#include "engine/proxy/mixed.h"

#include <fmt/format.h>

#include <cstdio>

#include "engine/common/clock.h"
#include "engine/common/files.h"
#include "engine/log/logger.h"
#include "engine/proxy/proxymanager.h"
#include "engine/proxy/store/sqlite.h"
#include "engine/proxy/store/store.h"

namespace zorv::proxy {
namespace {

std::string trimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  // Empty or all-blank text has no first character to keep; leaving here keeps npos out of the
  // subtraction below.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The parent sees standard error, not the log.
void reportFailedStart(const std::string& line) {
  log::Errorf("{}", line);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace

Mixed NewMixed(std::string bindAddr, std::string dataDir) {
  return Mixed(std::move(bindAddr), std::move(dataDir));
}

void Mixed::ListenAndServe() {
  std::string dir = trimSpace(dataDir_);
  if (dir.empty()) {
    reportFailedStart("[mixed] data dir is empty");
    return;
  }
  // Mode 0700 leaves a newly created folder open to its owner alone.
  if (auto st = MkdirAll(dir, 0700); !st) {
    reportFailedStart(fmt::format("[mixed] create data dir: {}", st.error()));
    return;
  }
  std::string dbPath = dir + "/state.db";
  auto m = NewManager(bindAddr_, dbPath);
  if (!m) {
    reportFailedStart(fmt::format("[mixed] init manager: {}", m.error()));
    // Only damage moves the file away; after another failure the database stays where it is.
    if (is(m.error(), store::ErrDamaged)) {
      // Kept for whoever wants to look at it; the next start begins with an empty store.
      if (auto aside = store::SetAsideDamaged(dbPath, systemClock())) {
        reportFailedStart(fmt::format("[mixed] damaged database moved to {}", *aside));
      } else {
        reportFailedStart(fmt::format("[mixed] {}", aside.error()));
      }
    }
    return;
  }
  (*m)->Run();
}

}  // namespace zorv::proxy

// Runs the control plane the way the engine's start sequence does (remote-configuration manager,
// region detection, node-list loop, both whitelist fetches) against whatever the ZORVNET_*
// settings point at, logging to standard output. The end-to-end suite drives it.
#include <chrono>
#include <thread>

#include "engine/log/logger.h"
#include "engine/proxy/vv/configmgr.h"
#include "engine/proxy/vv/region.h"

using namespace zorv;
using namespace zorv::vv;
using namespace std::chrono_literals;

int main() {
  log::Init();
  InitConfigMgr();
  auto bg = Context::background();
  if (auto st = DetectOverseas(bg); !st) {
    log::Errorf("[manager] detect region: {}, keep mainland policy", st.error());
  } else if (IsOverseas()) {
    log::Infof("[manager] overseas network, skip whitelist and connect upstream directly");
  } else {
    log::Infof("[manager] mainland network");
  }
  auto& mgr = GetConfigMgr();
  auto stop = Context::withCancel(bg);
  std::jthread loop;
  if (!IsOverseas()) {
    loop = std::jthread([&] { mgr.Run(stop, [] { return true; }); });
    auto until = std::chrono::steady_clock::now() + 30s;
    while (mgr.GetConfig().empty() && std::chrono::steady_clock::now() < until) {
      stop->waitUntil(std::chrono::steady_clock::now() + 20ms);
    }
    for (int i = 0; i < 2; ++i) {
      auto names = mgr.FetchAppNameWhitelist(Context::withTimeout(bg, 30s));
      if (!names) log::Warnf("[manager] refresh app names: {}", names.error());
    }
  }
  for (int i = 0; i < 2; ++i) {
    auto domains = mgr.FetchAppDomainWhitelist(Context::withTimeout(bg, 30s));
    if (domains) {
      log::Infof("[filter] domain whitelist rules={}", domains->size());
    } else if (is(domains.error(), ErrWhitelistUnchanged)) {
      log::Infof("[filter] domain whitelist unchanged");
    } else {
      log::Warnf("[filter] refresh whitelist: {}", domains.error());
    }
  }
  stop->cancel();
  if (loop.joinable()) loop.join();
  log::FlushForTest();
  return 0;
}

#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/log/logwriter.h"
#include "engine/pkg/traffic/stats.h"
#include "engine/proxy/config/proxyconfig.h"
#include "engine/proxy/conn.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/vv/region.h"

namespace zorv::proxy::testing {

// Records the run logger's lines.
class RecordingWriter : public log::LogWriter {
 public:
  bool NeedPrefix() const override { return false; }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    log::FlushForTest();
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs one coroutine on its own strand of the engine's io_context and waits for its answer.
template <class T>
T runSync(asio::awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(ioContext()), std::move(a), asio::use_future).get();
}

inline ProxyConfigPtr record(std::string protocol, std::string addr, std::string user = {},
                             std::string password = {}) {
  return std::make_shared<const config::ProxyConfig>(config::ProxyConfig{
      std::move(addr), std::move(user), std::move(password), std::move(protocol)});
}

// Waits until `done` holds (a relay counts its last bytes just after handing them on);
// answers whether it did within a few seconds.
template <class Pred>
bool eventually(Pred done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A started local port.
inline std::unique_ptr<ProxyInstance> startPort(ProxyConfigPtr cfg) {
  auto p = std::make_unique<ProxyInstance>(std::move(cfg));
  auto st = p->Start("127.0.0.1:0");
  if (!st) throw std::runtime_error(st.error().text());
  return p;
}

// Every test starts under the overseas policy with a fresh counter it can tick by hand.
class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool logging = (log::Init(), true);
    (void)logging;
    vv::setRegionFlagsForTest(true, false);
    traffic::resetGlobalCounterForTest(ticker_);
  }
  void TearDown() override { vv::setRegionFlagsForTest(false, false); }

  traffic::ManualTicker ticker_;
};

}  // namespace zorv::proxy::testing

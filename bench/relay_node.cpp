// The service's node for the mainland road of bench_relay: an event-driven SOCKS5 server in a
// process of its own that connects to whatever it is asked for and answers once connected. It
// is a local port of the engine without an upstream, under the overseas policy.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/log/logger.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/vv/region.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  zorv::log::Init();
  zorv::log::SetLevel(zorv::log::LogLevel::Error);
  zorv::vv::setRegionFlagsForTest(true, false);
  auto cfg = std::make_shared<const zorv::config::ProxyConfig>(
      zorv::config::ProxyConfig{"", "", "", "noproxy"});
  zorv::proxy::ProxyInstance node(cfg, std::atoi(argv[1]));
  if (auto st = node.Start("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    return 1;
  }
  // Serves until the bench ends it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}

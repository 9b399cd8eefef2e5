#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "engine/app/appdatadir.h"
#include "engine/log/logger.h"
#include "engine/log/rlog.h"
#include "engine/proxy/mixed.h"

namespace {

// A browser's connections through a local port take two descriptors each, and the relay's UDP
// sessions up to thousands more: the soft limit most sessions start programs with (1,024) would
// stop every port long before that.
void liftDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main() {
  // splice(2) into a socket the peer has reset raises SIGPIPE; the relay handles the error.
  std::signal(SIGPIPE, SIG_IGN);
  liftDescriptorLimit();
  namespace log = zorv::log;
  log::Init();
  zorv::app::SetLog();

  auto dir = zorv::app::appDataDir();
  if (!dir) {
    fmt::print("resolve app data dir: {}\n", dir.error());
    std::fflush(stdout);
    return 1;
  }
  std::string logs = *dir + "/logs";
  fmt::print("logs path: {}\n", logs);
  std::fflush(stdout);
  // Without a log folder the lines keep going to standard output.
  (void)log::InitLog(logs);
  log::Infof("[main] zorvnet started");

  zorv::proxy::NewMixed("127.0.0.1:0", *dir + "/db").ListenAndServe();

  // Only a failed start comes back here, and it must not read as success.
  log::Flush();
  std::fflush(stdout);
  ::_exit(1);
}

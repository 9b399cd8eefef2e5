/*
 * Writes each message to standard error as one prefixed line, under a lock shared by the threads.
 */
#include "nativehost/host/host_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nativehost {

void host_log(std::string_view message) {
  static std::mutex mu;
  std::string line = "[nativehost] " + std::string(message) + "\n";
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nativehost

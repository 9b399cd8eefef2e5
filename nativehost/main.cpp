// QuenlarkNativeHost: the shell's native host on Linux.

#include <curl/curl.h>

#include <cstdio>
#include <span>

#include "nativehost/engine/engine_service.h"
#include "nativehost/host/host.h"

// Bad options end the program with status 2 before any setup. libcurl's global setup comes before
// run_host because it should be done before other threads use the library.
int main(int argc, char** argv) {
  auto options = nativehost::parse_host_options(std::span<char* const>(argv + 1, argc - 1));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return nativehost::run_host(*options, nativehost::engine::make_engine_channels);
}

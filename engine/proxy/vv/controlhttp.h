#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/proxy/vv/context.h"

namespace zorv::vv {

struct HttpRequest {
  static HttpRequest Get(std::string url) { return make("GET", std::move(url)); }
  static HttpRequest make(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The control client: every request the engine makes for its own configuration. It resolves and
// dials only through dialControl, verifies TLS (system roots plus the extra CA file setting),
// never takes a proxy from the environment, speaks HTTP/2 when the server offers it and reuses
// idle connections for 90 s. A request is bounded by 30 s and by its context; a cancelled
// request's connection is closed at once.
class ControlHTTPClient {
 public:
  ControlHTTPClient();
  ~ControlHTTPClient();
  ControlHTTPClient(const ControlHTTPClient&) = delete;
  ControlHTTPClient& operator=(const ControlHTTPClient&) = delete;

  // Sends the request and reads the whole answer. Header names go out in canonical form
  // ("APIkey" as "Apikey").
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& req);

  // Cancels every request in flight and waits for them; later requests fail at once. Runs at
  // process exit, before the TLS library tears itself down under requests still running.
  void shutdown();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The process's one control client.
ControlHTTPClient& controlHTTPClient();

// "content-type" → "Content-Type", "APIkey" → "Apikey".
std::string canonicalHeaderKey(std::string_view name);

}  // namespace zorv::vv

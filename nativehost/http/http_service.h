#pragma once

// The page's requests to its service ("app:httpRequest", "app:cancelHttpRequest"), performed
// with libcurl, only to the service origin. Any number run at once, each on its caller's thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

struct HttpLimits {
  // Raw bytes of a body; an answer whose escaped form outgrows the reply line is refused too.
  std::size_t max_response_bytes = 2'097'152;
  std::size_t max_header_bytes = 65'536;
  std::chrono::milliseconds default_timeout{30'000};
  std::chrono::milliseconds max_timeout{60'000};
};

class HttpService {
 public:
  // Without an origin every request is refused with "SERVICE_ORIGIN_NOT_CONFIGURED".
  explicit HttpService(std::optional<std::string> service_origin, HttpLimits limits = {});
  ~HttpService();

  // args: [DesktopHttpRequest] → {status, headers, body}. Blocks until the answer.
  Reply perform(const nlohmann::json& args);
  // args: [requestId]. A cancel that arrives before its request is kept for a while.
  Reply cancel(const nlohmann::json& args);
  void cancel_all();

 private:
  struct Transfer;

  std::optional<std::string> origin_;
  HttpLimits limits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Transfer>> active_;
  std::deque<std::string> early_cancels_;
};

}  // namespace nativehost

#include "nativehost/http/service_origin.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#ifndef QUENLARK_SERVICE_ORIGIN
#define QUENLARK_SERVICE_ORIGIN ""
#endif

namespace nativehost {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// A part the URL lacks comes back as an error code, hence as nothing; the user and password checks
// rely on that.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  // Control characters and spaces have no place in a URL the page built.
  if (url.empty() || std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // Without flags libcurl guesses no scheme, so "/api/x" fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  // Fills in 443 or 80 when the URL names no port.
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD)) return std::nullopt;
  const auto s = lower(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return s + "://" + lower(*host) + ":" + *port;
}

std::optional<std::string> configured_service_origin() {
  const char* env = std::getenv("QUENLARK_SERVICE_ORIGIN");
  // An empty variable counts as unset, but a set and unusable one gives nothing instead of falling
  // back to the built-in origin.
  return url_origin(env && *env ? env : QUENLARK_SERVICE_ORIGIN);
}

}  // namespace nativehost

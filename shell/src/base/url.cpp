#include "shell/src/base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace shell {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The URL Standard's special schemes; every other scheme's host is opaque: kept as written.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The host of a non-special URL as written: after the user information, before the port.
std::string_view opaque_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

void lower(std::string& s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // The parser below accepts a few forms browsers do not (and the reverse); demanding an
  // authority and refusing control characters and backslashes keeps both readings the same.
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlHandleFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string scheme_text(text.substr(0, sep));
  lower(scheme_text);
  const bool special = is_special_scheme(scheme_text);
  const std::string_view authority =
      text.substr(sep + 3, text.find_first_of("/?#", sep + 3) - sep - 3);
  std::string copy(text);
  // "x:///path" has an empty host, where curl would take the path's first segment for one.
  if (!special && authority.empty()) copy.insert(sep + 3, "h");
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme = *scheme;
  lower(url.scheme);
  url.user = part(u.get(), CURLUPART_USER).value_or("");
  url.password = part(u.get(), CURLUPART_PASSWORD);
  url.host = part(u.get(), CURLUPART_HOST).value_or("");
  // curl decodes a host's percent escapes; an opaque host keeps them.
  if (!special) url.host = opaque_host(authority);
  if (url.scheme == "http" || url.scheme == "https") lower(url.host);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    bool is_default = (url.scheme == "http" && n == 80) || (url.scheme == "https" && n == 443);
    if (!is_default) url.port = n;
  }
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return url;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace shell

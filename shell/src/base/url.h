#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// An absolute hierarchical URL split into the parts the shell's rules look at. Parts stay
// percent-encoded as written; scheme and the host of http(s) are lower-cased.
struct Url {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;
  // Only a port written in the URL that is not the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // scheme "://" host, then ":" port when one is kept. Custom schemes get the same form, since
  // the built-in page origin is one.
  std::string origin() const;
  bool has_credentials() const { return !user.empty() || password.has_value(); }
};

// Nothing when `text` is not an absolute URL with an authority ("scheme://...").
std::optional<Url> parse_url(std::string_view text);

// `text` with every "%XX" escape (two hexadecimal digits) replaced by its byte; a "%" that does
// not start one stays as written.
std::string percent_decode(std::string_view text);

}  // namespace shell

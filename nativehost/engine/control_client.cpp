/*
 * Sends one request to the engine and reduces the outcome to JSON data or an error text. A
 * blocking curl transfer fills a capped string, then status and body go to the envelope parser;
 * transport and envelope failures alike come back prefixed with the path. Each call makes its own
 * curl handle, so calls share only the one-time library setup.
 */
#include "nativehost/engine/control_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace nativehost::engine {
namespace {

// Answers are small envelopes; anything larger is not the engine.
constexpr std::size_t kMaxAnswer = 4 << 20;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t n = size * count;
  // Returning fewer bytes than offered makes curl abort, so an answer that would pass 4194304
  // bytes fails the call instead of arriving truncated.
  if (out->size() + n > kMaxAnswer) return 0;
  out->append(data, n);
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops the query, so errors name "/del_proxy" for "/del_proxy?port=9"; without a '?' the whole
// target stays.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

ControlResult parse_envelope(long http_status, std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("code") ||
      !doc["code"].is_number_integer()) {
    return std::unexpected(fmt::format("HTTP {} without an envelope", http_status));
  }
  // Checked before the HTTP status, so the engine's own message wins over a bare "HTTP 500".
  if (doc["code"].get<long long>() != 0) {
    auto message = doc.value("message", std::string());
    return std::unexpected(message.empty() ? fmt::format("code {}", doc["code"].get<long long>())
                                           : message);
  }
  if (http_status != 200) return std::unexpected(fmt::format("HTTP {}", http_status));
  return doc.contains("data") ? doc["data"] : nlohmann::json();
}

std::string query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The two halves of the byte index the digits: '/' is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ControlResult ControlClient::call(std::string_view target,
                                  const std::optional<nlohmann::json>& body,
                                  std::chrono::milliseconds limit) const {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  auto path = path_of(target);
  if (!curl) return std::unexpected(path + ": no HTTP client");
  std::string url = fmt::format("http://127.0.0.1:{}{}", port_, target);
  std::string answer;
  std::string payload;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The engine is on loopback: a proxy from the environment must never see these requests.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl takes zero as no overall time limit, so `limit` must be positive to bound the call.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (body) {
    payload = body->dump();
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps only the pointer, so `payload` must outlive the transfer; setting it also turns
    // the request into a POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // An HTTP error status still ends in CURLE_OK here, so its body reaches the envelope parser.
  if (rc != CURLE_OK) return std::unexpected(fmt::format("{}: {}", path, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto data = parse_envelope(status, answer);
  if (!data) return std::unexpected(fmt::format("{}: {}", path, data.error()));
  return data;
}

}  // namespace nativehost::engine

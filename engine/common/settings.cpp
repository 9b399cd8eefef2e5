/*
 * Gathers the deployment settings from an environment lookup and compiled-in fallbacks, and keeps
 * one copy for the whole process. The first call of settings() loads that copy under gMu unless
 * setSettings has already put one there; later changes of the environment are not seen.
 * decodeStoreKey stands apart: loadSettings stores the key text as given, unchecked.
 */
#include "engine/common/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace zorv {
namespace {

#ifndef ZORVNET_DEFAULT_STORE_KEY
#define ZORVNET_DEFAULT_STORE_KEY ""
#endif
#ifndef ZORVNET_DEFAULT_REMOTE_API_KEY
#define ZORVNET_DEFAULT_REMOTE_API_KEY ""
#endif
#ifndef ZORVNET_DEFAULT_REMOTE_CONFIG_ORIGIN
#define ZORVNET_DEFAULT_REMOTE_CONFIG_ORIGIN ""
#endif
#ifndef ZORVNET_DEFAULT_EXIT_COUNTRY_ENDPOINT
#define ZORVNET_DEFAULT_EXIT_COUNTRY_ENDPOINT ""
#endif
#ifndef ZORVNET_DEFAULT_COUNTRY_LOOKUP_ENDPOINTS
#define ZORVNET_DEFAULT_COUNTRY_LOOKUP_ENDPOINTS ""
#endif
#ifndef ZORVNET_DEFAULT_CONTROL_RESOLVERS
#define ZORVNET_DEFAULT_CONTROL_RESOLVERS ""
#endif
#ifndef ZORVNET_DEFAULT_EXTRA_CA_FILE
#define ZORVNET_DEFAULT_EXTRA_CA_FILE ""
#endif

// Items are trimmed of spaces and tabs, and blank ones are dropped: "a, ,b" gives a and b, and an
// empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    auto first = item.find_first_not_of(" \t");
    auto last = item.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}

std::mutex gMu;
std::shared_ptr<const Settings> gSettings;

}  // namespace

Settings loadSettings(const EnvLookup& env) {
  auto pick = [&](const char* name, const char* fallback) {
    auto v = env(name);
    // A variable that is set but empty still counts as set and replaces the default.
    return v ? *v : std::string(fallback);
  };
  Settings s;
  s.storeKey = pick("ZORVNET_STORE_KEY", ZORVNET_DEFAULT_STORE_KEY);
  s.remoteAPIKey = pick("ZORVNET_REMOTE_API_KEY", ZORVNET_DEFAULT_REMOTE_API_KEY);
  s.remoteConfigOrigin = pick("ZORVNET_REMOTE_CONFIG_ORIGIN", ZORVNET_DEFAULT_REMOTE_CONFIG_ORIGIN);
  s.exitCountryEndpoint =
      pick("ZORVNET_EXIT_COUNTRY_ENDPOINT", ZORVNET_DEFAULT_EXIT_COUNTRY_ENDPOINT);
  s.countryLookupEndpoints =
      splitList(pick("ZORVNET_COUNTRY_LOOKUP_ENDPOINTS", ZORVNET_DEFAULT_COUNTRY_LOOKUP_ENDPOINTS));
  s.controlResolvers =
      splitList(pick("ZORVNET_CONTROL_RESOLVERS", ZORVNET_DEFAULT_CONTROL_RESOLVERS));
  s.extraCAFile = pick("ZORVNET_EXTRA_CA_FILE", ZORVNET_DEFAULT_EXTRA_CA_FILE);
  return s;
}

const Settings& settings() {
  std::lock_guard lock(gMu);
  if (!gSettings) {
    gSettings = std::make_shared<const Settings>(loadSettings([](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }));
  }
  return *gSettings;
}

void setSettings(Settings s) {
  std::lock_guard lock(gMu);
  // The old object is released here, so a reference that settings() returned earlier must not be
  // used after this call.
  gSettings = std::make_shared<const Settings>(std::move(s));
}

std::string decodeStoreKey(const std::string& text) {
  // Length alone picks the form: 32 hex digits are taken as 32 raw characters, not decoded to 16
  // bytes.
  if (text.size() == 32) return text;
  if (text.size() != 64) return {};
  std::string out;
  for (size_t i = 0; i < 64; i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace zorv

/*
 * Checks how settings are read from an injected lookup function, leaving the process environment
 * out of it, and how decodeStoreKey turns text into a 32-byte key.
 */
#include "engine/common/settings.h"

#include <map>

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Settings, EnvironmentOverridesDefaultsAndSplitsLists) {
  std::map<std::string, std::string> env{
      {"ZORVNET_REMOTE_CONFIG_ORIGIN", "https://127.0.0.1:9443"},
      {"ZORVNET_COUNTRY_LOOKUP_ENDPOINTS", " https://127.0.0.1:1/ip.json, https://127.0.0.1:2/json,,"},
      {"ZORVNET_CONTROL_RESOLVERS", "127.0.0.1:5353"},
  };
  Settings s = loadSettings([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.remoteConfigOrigin, "https://127.0.0.1:9443");
  // The list is split at commas, blanks around an entry go, and the two empty entries after the
  // last comma are dropped.
  EXPECT_EQ(s.countryLookupEndpoints,
            (std::vector<std::string>{"https://127.0.0.1:1/ip.json", "https://127.0.0.1:2/json"}));
  EXPECT_EQ(s.controlResolvers, std::vector<std::string>{"127.0.0.1:5353"});
}

TEST(Settings, StoreKeyAcceptsHexOrRawText) {
  std::string raw(32, 'k');
  EXPECT_EQ(decodeStoreKey(raw), raw);
  std::string hex(64, '0');
  // The final pair "0F" becomes the byte 15, which also covers an upper-case digit.
  hex[63] = 'F';
  std::string want(32, '\0');
  want[31] = '\x0f';
  EXPECT_EQ(decodeStoreKey(hex), want);
  // The right length alone is not enough: 64 characters that are not hex give an empty result.
  EXPECT_EQ(decodeStoreKey(std::string(64, 'g')), "");
  EXPECT_EQ(decodeStoreKey("short"), "");
}

}  // namespace
}  // namespace zorv

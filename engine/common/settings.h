#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

// Deployment settings that stay out of the code. Each has a compiled-in default (CMake cache
// variable ZORVNET_DEFAULT_<NAME>) and can be overridden by the environment variable
// ZORVNET_<NAME>, which the parent process sets. None of them is ever logged.
struct Settings {
  // STORE_KEY: the 32-byte key of the store's password column, written as 64 hex digits or as
  // 32 characters. Empty: a random per-installation key file in the data folder is used.
  std::string storeKey;
  // REMOTE_API_KEY: sent in the "APIkey" header and the seed of the response key.
  std::string remoteAPIKey;
  // REMOTE_CONFIG_ORIGIN: scheme://host[:port] of the remote-configuration API.
  std::string remoteConfigOrigin;
  // EXIT_COUNTRY_ENDPOINT: the URL whose JSON answer carries the node list's exit country.
  std::string exitCountryEndpoint;
  // COUNTRY_LOOKUP_ENDPOINTS: comma-separated URLs of the geolocation lookups at start-up.
  std::vector<std::string> countryLookupEndpoints;
  // CONTROL_RESOLVERS: comma-separated host:port of the control plane's DNS servers.
  std::vector<std::string> controlResolvers;
  // EXTRA_CA_FILE: a PEM file of further trusted roots for the control plane.
  std::string extraCAFile;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The compiled-in defaults overridden from `env`.
Settings loadSettings(const EnvLookup& env);

// The process's settings, read from the real environment on first use.
const Settings& settings();

// Replaces the process's settings; for tests.
void setSettings(Settings s);

// Decodes a store key setting: 64 hex digits or exactly 32 characters. Empty when malformed.
std::string decodeStoreKey(const std::string& text);

}  // namespace zorv

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/pkg/core/cipher.h"

namespace zorv::core {

enum class Network { TCP, UDP };
enum class LogLevel { Debug, Info, Warning, Error, None };
enum class Protocol { Freedom, Blackhole, Socks, Http, Trojan, Vless, Shadowsocks, Vmess };

// Secrets: never part of a log line or an error text.
struct Account {
  std::string user;  // socks/http user name; vless user id (16 bytes, decoded); vmess: the key
                     // its header is sealed with
  std::string pass;  // socks/http password; trojan password's hash as sent; shadowsocks: the
                     // master key
  // shadowsocks: the method's cipher; vmess: the body's (none for "none").
  std::optional<AeadKind> cipher;
};

// How an outbound reaches its server ("streamSettings"): TCP or WebSocket, over TLS or not.
struct StreamSettings {
  enum class Transport { Tcp, Ws };
  Transport transport = Transport::Tcp;
  bool tls = false;
  // TLS: the name checked against the certificate and sent as SNI; empty: the server address.
  std::string serverName;
  std::vector<std::string> alpn;
  // WebSocket: the request's path and Host header (empty: the server address).
  std::string wsPath = "/";
  std::string wsHost;
};

struct ServerEndpoint {
  std::string address;  // an IP address or a domain name
  uint16_t port = 0;
  std::vector<Account> users;
};

struct Outbound {
  std::string tag;
  Protocol protocol = Protocol::Freedom;
  // socks, http, trojan, shadowsocks ("servers"); vless, vmess ("vnext")
  std::vector<ServerEndpoint> servers;
  StreamSettings stream;
  bool httpResponse = false;  // blackhole: answer an HTTP 403 before closing
  // proxySettings: index in Config::outbounds of the outbound this one is dialled through.
  std::optional<size_t> via;
};

// The loaded document: everything in it is something the core implements.
struct Config {
  LogLevel logLevel = LogLevel::Warning;
  std::vector<Outbound> outbounds;
  // The one field rule.
  std::vector<Network> ruleNetworks;
  size_t ruleOutbound = 0;

  // The outbounds a connection of `network` passes, first hop first: the first is dialled
  // directly, each later one through the one before, and the last is the rule's outbound.
  Result<std::vector<const Outbound*>> chain(Network network) const;
};

// Parses and checks a configuration document. Anything the core does not implement (a
// protocol, transport, security or multiplexing setting, a second rule, a rule condition), a
// port outside 1-65535, an unknown proxySettings or rule tag and a proxySettings cycle are
// errors, so that nothing is ever sent in a form the document did not ask for.
Result<Config> LoadConfig(std::string_view json);

}  // namespace zorv::core

/*
 * Turns a JSON document into a Config of outbounds, one routing rule and a log level, and refuses
 * it at the first key or value outside what is handled. LoadConfig checks the nesting, parses the
 * text and passes the tree to load, which reads the log section, then the outbounds, then the
 * routing rule. Outbounds name each other by tag, so load collects the tags first, resolves them
 * to indexes and rejects cycles. Config::chain later follows those indexes and relies on that
 * check to terminate.
 */
#include "engine/pkg/core/config.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/common/jsondepth.h"
#include "engine/common/text.h"
#include "engine/pkg/core/shadowsocks.h"
#include "engine/pkg/core/trojan.h"
#include "engine/pkg/core/vmess.h"
#include "engine/proxy/socks/hostname.h"

namespace zorv::core {
namespace {

using json = nlohmann::json;

// Every object in the document may hold only the keys the core implements.
Status onlyKeys(const json& obj, std::string_view where,
                std::initializer_list<std::string_view> allowed) {
  // This test is also what lets callers treat the value as an object afterwards. An empty object
  // passes: keys are checked by name here, not for presence or type.
  if (!obj.is_object()) return fail(errorf("{}: want an object", where));
  for (const auto& [key, _] : obj.items()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || key == a;
    if (!ok) return fail(errorf("{}: unsupported key {}", where, quote(key)));
  }
  return {};
}

Result<std::string> stringAt(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  // Absent and empty look the same to the caller, so a caller that needs a value must test for
  // empty itself. An explicit null is present but no string, and fails below.
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return fail(errorf("{}: {} must be a string", where, quote(key)));
  return it->get<std::string>();
}

// A setting the core may accept only with one value (or absent): anything else would change
// what goes on the wire.
Status onlyValue(const json& obj, std::string_view key, std::initializer_list<json> allowed,
                 std::string_view where, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  for (const auto& a : allowed) {
    // JSON equality is strict about types except between numbers: an allowed 0 matches 0 and 0.0,
    // but neither "0" nor false.
    if (*it == a) return {};
  }
  return fail(errorf("{}: unsupported {} {}", where, what, it->dump()));
}

Result<uint16_t> portOf(const json& v, std::string_view where) {
  if (!v.is_number_integer()) return fail(errorf("{}: port must be an integer", where));
  // Read wide and range-checked before narrowing: 65537 cast straight to 16 bits would pass as
  // port 1. Integers too big for int64_t turn negative here and are refused as well.
  auto p = v.get<int64_t>();
  if (p < 1 || p > 65535) return fail(errorf("{}: port {} out of range 1-65535", where, p));
  return static_cast<uint16_t>(p);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as its 16 bytes; nothing when malformed.
std::optional<std::string> uuidBytes(std::string_view text) {
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A dash is skipped at the four standard offsets; anywhere else it fails the hex test below.
    if (c == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(c);
  }
  // Two lengths pass: 36 with all four dashes, or 32 bare digits. A text of 34 with just two of
  // the dashes also has 32 digits, and is refused by its length.
  if (hex.size() != 32 || (text.size() != 32 && text.size() != 36)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    // Both characters are known to be hex digits, so stoi cannot throw: "7f" becomes the byte
    // 0x7f.
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A user's "id" as its 16 bytes. The id is a secret: an error does not repeat it.
Result<std::string> userId(const json& user, const std::string& who) {
  auto id = stringAt(user, "id", who);
  if (!id) return fail(id.error());
  auto bytes = uuidBytes(*id);
  // A missing id arrives here as an empty string and fails for having no digits.
  if (!bytes) return fail(errorf("{}: invalid id", who));
  return std::move(*bytes);
}

// A server's "password", which must not be empty.
Result<std::string> passwordAt(const json& s, const std::string& at) {
  auto password = stringAt(s, "password", at);
  if (!password) return fail(password.error());
  if (password->empty()) return fail(errorf("{}: no password", at));
  return password;
}

// Each of a server's "users" (at least one), holding only the `allowed` keys.
template <typename F>
Status eachUser(const json& s, const std::string& at,
                std::initializer_list<std::string_view> allowed, F&& fn) {
  auto u = s.find("users");
  if (u == s.end() || !u->is_array() || u->empty()) return fail(errorf("{}: no users", at));
  const std::string who = at + " user";
  for (const auto& user : *u) {
    // Keys are checked before `fn` runs, so `fn` can rely on `user` being an object. The first bad
    // user ends the loop and fails the whole server.
    if (auto k = onlyKeys(user, who, allowed); !k) return k;
    if (auto st = fn(user, who); !st) return st;
  }
  return {};
}

// The address and port of one server object, checked as every hop's are.
Status endpointOf(const json& s, std::string_view at, ServerEndpoint& ep) {
  auto address = stringAt(s, "address", at);
  if (!address) return fail(address.error());
  // Trimmed before the checks, so an address of blanks counts as empty and the stored form is the
  // one that was validated.
  ep.address = trimSpace(*address);
  if (ep.address.empty()) return fail(errorf("{}: empty address", at));
  // The address goes on the wire as text (in an HTTP hop's CONNECT line and Host header): a
  // line break in it would add headers of the document's choosing.
  if (!socks::IsValidHost(ep.address)) {
    return fail(errorf("{}: invalid address {}", at, clipText(ep.address)));
  }
  // Must come before the lookup below: operator[] on a const object with a missing key is
  // undefined behaviour.
  if (!s.contains("port")) return fail(errorf("{}: no port", at));
  auto port = portOf(s["port"], at);
  if (!port) return fail(port.error());
  ep.port = *port;
  return {};
}

// The server objects of a protocol's settings (`list`: "servers" or "vnext"), each with its
// address and port checked and the rest read by `rest`. Only the first server is dialled.
Result<std::vector<ServerEndpoint>> serverList(
    const json& settings, std::string_view list, std::string_view where,
    std::initializer_list<std::string_view> keys,
    const std::function<Status(const json& s, const std::string& at, ServerEndpoint& ep)>& rest) {
  auto it = settings.find(list);
  if (it == settings.end() || !it->is_array() || it->empty()) {
    return fail(errorf("{}: no servers", where));
  }
  std::vector<ServerEndpoint> out;
  for (const auto& s : *it) {
    // Accepted servers are the ones counted, and a refused one ends the loop, so `out.size()` is
    // the index of the current server, starting from 0.
    std::string at = fmt::format("{} server {}", where, out.size());
    if (auto k = onlyKeys(s, at, keys); !k) return fail(k.error());
    ServerEndpoint ep;
    if (auto st = endpointOf(s, at, ep); !st) return fail(st.error());
    // `rest` runs once the endpoint is valid and adds the credentials to `ep`; the server joins
    // the list only when both succeed. Servers after the first are checked just as strictly, so
    // one bad entry refuses the document.
    if (auto st = rest(s, at, ep); !st) return fail(st.error());
    out.push_back(std::move(ep));
  }
  return out;
}

// Socks and http: optional logins.
Result<std::vector<ServerEndpoint>> serversOf(const json& settings, std::string_view where) {
  return serverList(settings, "servers", where, {"address", "port", "users"},
                    [](const json& s, const std::string& at, ServerEndpoint& ep) -> Status {
                      auto u = s.find("users");
                      // No "users" means no login, and an empty array means the same. Any other
                      // type is refused rather than taken as no login.
                      if (u == s.end()) return {};
                      if (!u->is_array()) return fail(errorf("{}: users must be an array", at));
                      for (const auto& acct : *u) {
                        if (auto k = onlyKeys(acct, at + " user", {"user", "pass", "level"}); !k) {
                          return k;
                        }
                        auto user = stringAt(acct, "user", at);
                        auto pass = stringAt(acct, "pass", at);
                        if (!user) return fail(user.error());
                        if (!pass) return fail(pass.error());
                        // A login with one part missing is kept with that part empty. "level" is
                        // accepted above but not stored.
                        ep.users.push_back({*user, *pass, std::nullopt});
                      }
                      return {};
                    });
}

Result<std::vector<ServerEndpoint>> trojanServers(const json& settings, std::string_view where) {
  return serverList(settings, "servers", where, {"address", "port", "password", "email", "level"},
                    [](const json& s, const std::string& at, ServerEndpoint& ep) -> Status {
                      auto password = passwordAt(s, at);
                      if (!password) return fail(password.error());
                      // The user slot stays empty and the password slot holds the hash, not the
                      // password itself. "email" and "level" are accepted but dropped.
                      ep.users.push_back({"", TrojanPasswordHash(*password), std::nullopt});
                      return {};
                    });
}

Result<std::vector<ServerEndpoint>> vlessServers(const json& settings, std::string_view where) {
  return serverList(settings, "vnext", where, {"address", "port", "users"},
                    [](const json& s, const std::string& at, ServerEndpoint& ep) -> Status {
                      return eachUser(
                          s, at, {"id", "encryption", "flow", "level", "email"},
                          [&](const json& user, const std::string& who) -> Status {
                            // Flow control changes the framing after the handshake; the core
                            // speaks only the plain form.
                            if (auto v = onlyValue(user, "flow", {""}, who, "flow"); !v) return v;
                            // An absent "encryption" passes too; a present one must be exactly
                            // "none".
                            if (auto v = onlyValue(user, "encryption", {"none"}, who, "encryption");
                                !v) {
                              return v;
                            }
                            auto id = userId(user, who);
                            if (!id) return fail(id.error());
                            // The user slot carries the 16 raw bytes of the id, not its text form,
                            // so it can contain zero bytes and is not printable.
                            ep.users.push_back({std::move(*id), "", std::nullopt});
                            return {};
                          });
                    });
}

Result<std::vector<ServerEndpoint>> shadowsocksServers(const json& settings,
                                                       std::string_view where) {
  return serverList(settings, "servers", where,
                    {"address", "port", "method", "password", "email", "level"},
                    [](const json& s, const std::string& at, ServerEndpoint& ep) -> Status {
                      auto method = stringAt(s, "method", at);
                      if (!method) return fail(method.error());
                      // The method is resolved before the password because the key derivation
                      // below depends on it. An error from the lookup gets the server's label in
                      // front.
                      auto kind = shadowsocksMethod(*method);
                      if (!kind) return fail(wrapf(kind.error(), "{}", at));
                      auto password = passwordAt(s, at);
                      if (!password) return fail(password.error());
                      // Derived once per node list, not per connection.
                      ep.users.push_back({"", shadowsocksKey(*password, *kind), *kind});
                      return {};
                    });
}

Result<std::vector<ServerEndpoint>> vmessServers(const json& settings, std::string_view where) {
  return serverList(settings, "vnext", where, {"address", "port", "users"},
                    [](const json& s, const std::string& at, ServerEndpoint& ep) -> Status {
                      return eachUser(
                          s, at, {"id", "alterId", "security", "level", "email"},
                          [&](const json& user, const std::string& who) -> Status {
                            // A non-zero alterId asks for the legacy header, whose authentication
                            // is MD5-based.
                            if (auto v = onlyValue(user, "alterId", {0}, who, "alterId"); !v)
                              return v;
                            auto security = stringAt(user, "security", who);
                            if (!security) return fail(security.error());
                            auto sec = vmessSecurity(*security);
                            if (!sec) return fail(wrapf(sec.error(), "{}", who));
                            auto id = userId(user, who);
                            if (!id) return fail(id.error());
                            // Stays unset for any security value vmessSecurity accepts other than
                            // the two tested below, so an empty `body` is a valid outcome and not
                            // an error.
                            std::optional<AeadKind> body;
                            if (*sec == VmessSecurity::Aes128Gcm) body = AeadKind::Aes128Gcm;
                            if (*sec == VmessSecurity::Chacha20Poly1305)
                              body = AeadKind::Chacha20Poly1305;
                            // The header key is derived once per node list, not per connection.
                            ep.users.push_back({vmessCmdKey(*id), "", body});
                            return {};
                          });
                    });
}

// The settings of a protocol whose one key is its list of servers.
Status serverListOf(const json& settings, std::string_view where, std::string_view key,
                    Result<std::vector<ServerEndpoint>> (*parse)(const json&, std::string_view),
                    Outbound& out) {
  // `key` must be the same name that `parse` looks up ("servers" or "vnext"); otherwise the list
  // would be refused here or not found there.
  if (auto k = onlyKeys(settings, where, {key}); !k) return k;
  auto servers = parse(settings, where);
  if (!servers) return fail(servers.error());
  out.servers = std::move(*servers);
  return {};
}

Status parseSettings(const json& o, Outbound& out, std::string_view where) {
  // Stands in for absent settings: freedom and blackhole then pass with nothing set, while
  // protocols that need servers fail for having none. It is static so that the reference below
  // stays valid. An explicit null is not replaced and is refused as a non-object.
  static const json kEmpty = json::object();
  const json& settings = o.contains("settings") ? o["settings"] : kEmpty;
  switch (out.protocol) {
    case Protocol::Freedom:
      if (auto k = onlyKeys(settings, where, {"domainStrategy", "userLevel"}); !k) return k;
      return onlyValue(settings, "domainStrategy", {"AsIs"}, where, "domainStrategy");
    case Protocol::Blackhole: {
      if (auto k = onlyKeys(settings, where, {"response"}); !k) return k;
      auto r = settings.find("response");
      if (r == settings.end()) return {};
      if (auto k = onlyKeys(*r, where, {"type"}); !k) return k;
      if (auto v = onlyValue(*r, "type", {"none", "http"}, where, "response type"); !v) return v;
      // The type is known by now to be absent, "none" or "http", so reading it as a string cannot
      // throw. Absent reads as "" and gives false.
      out.httpResponse = r->value("type", "") == "http";
      return {};
    }
    case Protocol::Socks: {
      if (auto k = onlyKeys(settings, where, {"servers", "version"}); !k) return k;
      // The version is compared as a string: "5" passes, the number 5 does not.
      if (auto v = onlyValue(settings, "version", {"5"}, where, "socks version"); !v) return v;
      auto servers = serversOf(settings, where);
      if (!servers) return fail(servers.error());
      // The socks login carries each part behind a one-byte length.
      for (const auto& sv : *servers) {
        for (const auto& a : sv.users) {
          // 255 is the most one byte can hold; a length of 256 would be written as 0. HTTP logins
          // have no such limit here, which is why socks does not go through serverListOf.
          if (a.user.size() > 255 || a.pass.size() > 255) {
            return fail(errorf("{}: socks user or password longer than 255 bytes", where));
          }
        }
      }
      out.servers = std::move(*servers);
      return {};
    }
    case Protocol::Http:
      return serverListOf(settings, where, "servers", serversOf, out);
    case Protocol::Trojan:
      return serverListOf(settings, where, "servers", trojanServers, out);
    case Protocol::Shadowsocks:
      return serverListOf(settings, where, "servers", shadowsocksServers, out);
    case Protocol::Vless:
      return serverListOf(settings, where, "vnext", vlessServers, out);
    case Protocol::Vmess:
      return serverListOf(settings, where, "vnext", vmessServers, out);
  }
  return {};
}

Status checkTcpSettings(const json& s, std::string_view where) {
  if (auto t = s.find("tcpSettings"); t != s.end()) {
    if (auto k = onlyKeys(*t, where, {"header"}); !k) return k;
    if (auto h = t->find("header"); h != t->end()) {
      if (auto k = onlyKeys(*h, where, {"type"}); !k) return k;
      // A header without a "type" passes like "none", as does a tcpSettings without a header.
      return onlyValue(*h, "type", {"none"}, where, "tcp header");
    }
  }
  return {};
}

// Socks and http hops speak plain TCP only: their credentials must not go out in any other
// form than the one they were written for.
Status checkPlainStream(const json& o, std::string_view where) {
  auto it = o.find("streamSettings");
  if (it == o.end()) return {};
  const json& s = *it;
  // TLS and WebSocket settings are refused by their mere presence, even when "security" and
  // "network" would leave them unused.
  if (auto k = onlyKeys(s, where, {"network", "security", "tcpSettings"}); !k) return k;
  // Stricter than parseStream: an empty "network" is refused here, though there it means tcp.
  if (auto v = onlyValue(s, "network", {"tcp"}, where, "transport"); !v) return v;
  if (auto v = onlyValue(s, "security", {"none", ""}, where, "security"); !v) return v;
  return checkTcpSettings(s, where);
}

Status parseTls(const json& s, std::string_view where, StreamSettings& out) {
  auto it = s.find("tlsSettings");
  // Whether TLS is on is decided by "security" in parseStream. These settings are read in either
  // case, so bad ones are refused even when TLS is off.
  if (it == s.end()) return {};
  const json& t = *it;
  if (auto k = onlyKeys(t, where, {"serverName", "alpn", "allowInsecure"}); !k) return k;
  // Accepting any certificate would give the connection to whoever sits in between.
  if (auto v = onlyValue(t, "allowInsecure", {false}, where, "allowInsecure"); !v) return v;
  auto name = stringAt(t, "serverName", where);
  if (!name) return fail(name.error());
  // An empty or absent name is allowed and stored as empty; a name that is given must be a valid
  // host.
  if (!name->empty() && !socks::IsValidHost(*name)) {
    return fail(errorf("{}: invalid serverName {}", where, clipText(*name)));
  }
  out.serverName = *name;
  if (auto a = t.find("alpn"); a != t.end()) {
    if (!a->is_array()) return fail(errorf("{}: alpn must be an array", where));
    // The string test has to come before the get calls: get throws on another type, and nothing
    // around load catches it. An empty array is accepted and adds no names; otherwise the
    // document's order is kept.
    for (const auto& p : *a) {
      // ALPN names go on the wire behind a one-byte length.
      if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>().size() > 255) {
        return fail(errorf("{}: invalid alpn {}", where, p.dump()));
      }
      out.alpn.push_back(p.get<std::string>());
    }
  }
  return {};
}

Status parseWs(const json& s, std::string_view where, StreamSettings& out) {
  auto it = s.find("wsSettings");
  if (it == s.end()) return {};
  const json& w = *it;
  if (auto k = onlyKeys(w, where, {"path", "headers", "maxEarlyData", "earlyDataHeaderName"}); !k) {
    return k;
  }
  // Early data moves the first bytes into the handshake request, a form the core does not send.
  if (auto v = onlyValue(w, "maxEarlyData", {0}, where, "early data"); !v) return v;
  if (auto v = onlyValue(w, "earlyDataHeaderName", {""}, where, "early data"); !v) return v;
  auto path = stringAt(w, "path", where);
  if (!path) return fail(path.error());
  // An empty path keeps the default from StreamSettings. That default must not be empty, because
  // front() is called on it next.
  if (!path->empty()) out.wsPath = *path;
  // A space or line break would end the request target early, so "/a b" is refused. The cast
  // matters: where char is signed, bytes from 0x80 up are negative and would count as control
  // characters, refusing UTF-8 paths. "?ed=" is the path's own way to ask for early data.
  if (out.wsPath.front() != '/' || out.wsPath.find("?ed=") != std::string::npos ||
      std::ranges::any_of(
          out.wsPath, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return fail(errorf("{}: unsupported ws path {}", where, clipText(out.wsPath)));
  }
  if (auto h = w.find("headers"); h != w.end()) {
    // Key names are matched by case, so "host" is refused along with every other header.
    if (auto k = onlyKeys(*h, where, {"Host"}); !k) return k;
    auto host = stringAt(*h, "Host", where);
    if (!host) return fail(host.error());
    if (!host->empty() && !socks::IsValidHost(*host)) {
      return fail(errorf("{}: invalid ws Host {}", where, clipText(*host)));
    }
    out.wsHost = *host;
  }
  return {};
}

Result<StreamSettings> parseStream(const json& o, std::string_view where) {
  StreamSettings out;
  auto it = o.find("streamSettings");
  // No streamSettings leaves the defaults of StreamSettings in place, which for trojan then fails
  // the TLS check in parseOutbound.
  if (it == o.end()) return out;
  const json& s = *it;
  if (auto k =
          onlyKeys(s, where, {"network", "security", "tlsSettings", "wsSettings", "tcpSettings"});
      !k) {
    return fail(k.error());
  }
  auto network = stringAt(s, "network", where);
  if (!network) return fail(network.error());
  // Both spellings select the same transport. Empty or absent falls through to the default, as
  // "tcp" does.
  if (*network == "ws" || *network == "websocket") {
    out.transport = StreamSettings::Transport::Ws;
  } else if (!network->empty() && *network != "tcp") {
    return fail(errorf("{}: unsupported transport {}", where, quote(*network)));
  }
  if (auto st = checkTcpSettings(s, where); !st) return fail(st.error());
  auto security = stringAt(s, "security", where);
  if (!security) return fail(security.error());
  if (*security == "tls") {
    out.tls = true;
  } else if (!security->empty() && *security != "none") {
    return fail(errorf("{}: unsupported security {}", where, quote(*security)));
  }
  // Both sections are read whatever transport and security were chosen, so wsSettings under "tcp"
  // are still checked and stored.
  if (auto st = parseTls(s, where, out); !st) return fail(st.error());
  if (auto st = parseWs(s, where, out); !st) return fail(st.error());
  return out;
}

Result<Outbound> parseOutbound(const json& o, size_t index, std::string& proxyTag) {
  std::string where = fmt::format("outbound {}", index);
  // The tag is looked at before anything is validated so that even an unknown-key error can name
  // the outbound. A tag of the wrong type leaves the index as the label and is refused by stringAt
  // below.
  if (o.is_object() && o.contains("tag") && o["tag"].is_string()) {
    where = fmt::format("outbound {}", quote(o["tag"].get<std::string>()));
  }
  if (auto k = onlyKeys(o, where,
                        {"protocol", "tag", "settings", "proxySettings", "streamSettings", "mux"});
      !k) {
    return fail(k.error());
  }
  Outbound out;
  auto tag = stringAt(o, "tag", where);
  if (!tag) return fail(tag.error());
  out.tag = *tag;
  auto protocol = stringAt(o, "protocol", where);
  if (!protocol) return fail(protocol.error());
  static const std::map<std::string, Protocol, std::less<>> kProtocols = {
      {"freedom", Protocol::Freedom},
      {"blackhole", Protocol::Blackhole},
      {"socks", Protocol::Socks},
      {"http", Protocol::Http},
      {"trojan", Protocol::Trojan},
      {"vless", Protocol::Vless},
      {"shadowsocks", Protocol::Shadowsocks},
      {"vmess", Protocol::Vmess},
  };
  // Names match exactly, case included. A missing protocol is looked up as "" and refused like an
  // unknown one.
  auto p = kProtocols.find(*protocol);
  if (p == kProtocols.end()) {
    return fail(errorf("{}: unsupported protocol {}", where, quote(*protocol)));
  }
  // Has to be set before parseSettings, which switches on it to decide which settings are allowed.
  out.protocol = p->second;
  if (auto s = parseSettings(o, out, where); !s) return fail(s.error());
  // Proxy protocols other than socks and http may use TLS and WebSocket. The remaining four,
  // freedom and blackhole among them, go to checkPlainStream and keep the default stream.
  if (out.protocol != Protocol::Socks && out.protocol != Protocol::Http &&
      out.protocol != Protocol::Freedom && out.protocol != Protocol::Blackhole) {
    auto stream = parseStream(o, where);
    if (!stream) return fail(stream.error());
    // The trojan server tells its clients from other visitors by the TLS session alone.
    if (out.protocol == Protocol::Trojan && !stream->tls) {
      return fail(errorf("{}: trojan needs security \"tls\"", where));
    }
    out.stream = std::move(*stream);
  } else if (auto s = checkPlainStream(o, where); !s) {
    return fail(s.error());
  }
  // A mux section is tolerated as long as it is off; "concurrency" is then accepted without being
  // read.
  if (auto m = o.find("mux"); m != o.end()) {
    if (auto k = onlyKeys(*m, where, {"enabled", "concurrency"}); !k) return fail(k.error());
    if (auto v = onlyValue(*m, "enabled", {false}, where, "mux"); !v) return fail(v.error());
  }
  if (auto ps = o.find("proxySettings"); ps != o.end()) {
    if (auto k = onlyKeys(*ps, where, {"tag", "transportLayer"}); !k) return fail(k.error());
    if (auto v = onlyValue(*ps, "transportLayer", {false}, where, "proxySettings"); !v) {
      return fail(v.error());
    }
    auto via = stringAt(*ps, "tag", where);
    if (!via) return fail(via.error());
    // load takes an empty `proxyTag` to mean that there is no proxy. Without this check, such an
    // outbound would be dialled directly instead of through another one.
    if (via->empty()) return fail(errorf("{}: proxySettings without a tag", where));
    // Handed back as a name, not an index, because it may refer to an outbound later in the array
    // that has not been read yet.
    proxyTag = *via;
  }
  return out;
}

Result<std::vector<Network>> networksOf(std::string_view list) {
  std::vector<Network> out;
  size_t start = 0;
  // The `<=` gives a trailing comma one last empty item, which is refused: "tcp," has size 4, and
  // start reaches 4. For "tcp, UDP" the items end at 3 and 8, start becomes 9 and the loop stops
  // with both networks. Repeats are kept, which is harmless as chain only tests for membership.
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string n = toLower(trimSpace(list.substr(start, end - start)));
    if (n == "tcp") {
      out.push_back(Network::TCP);
    } else if (n == "udp") {
      out.push_back(Network::UDP);
    } else {
      return fail(errorf("routing rule: unsupported network {}", quote(n)));
    }
    start = end + 1;
  }
  return out;
}

Status parseRouting(const json& doc, const std::map<std::string, size_t, std::less<>>& tags,
                    Config& cfg) {
  auto it = doc.find("routing");
  if (it == doc.end()) return fail(Error("routing: no rule"));
  const json& r = *it;
  if (auto k = onlyKeys(r, "routing", {"domainStrategy", "rules"}); !k) return k;
  if (auto v = onlyValue(r, "domainStrategy", {"AsIs"}, "routing", "domainStrategy"); !v) return v;
  auto rules = r.find("rules");
  // A document with several rules is refused as a whole rather than reduced to its first.
  if (rules == r.end() || !rules->is_array() || rules->size() != 1) {
    return fail(Error("routing: want exactly one rule"));
  }
  const json& rule = rules->front();
  if (auto k = onlyKeys(rule, "routing rule", {"type", "network", "outboundTag"}); !k) return k;
  if (auto v = onlyValue(rule, "type", {"field"}, "routing rule", "type"); !v) return v;
  auto network = stringAt(rule, "network", "routing rule");
  if (!network) return fail(network.error());
  if (network->empty()) return fail(Error("routing rule: no network"));
  auto networks = networksOf(*network);
  if (!networks) return fail(networks.error());
  cfg.ruleNetworks = std::move(*networks);
  auto tag = stringAt(rule, "outboundTag", "routing rule");
  if (!tag) return fail(tag.error());
  // Untagged outbounds are not in the map, so a missing "outboundTag", read as "", is always
  // unknown and never picks one of them.
  auto target = tags.find(*tag);
  if (target == tags.end()) return fail(errorf("routing rule: unknown outbound {}", quote(*tag)));
  // An index into `cfg.outbounds`, like `via`: reordering or removing outbounds after loading
  // would make both point elsewhere.
  cfg.ruleOutbound = target->second;
  return {};
}

Status parseLog(const json& doc, Config& cfg) {
  auto it = doc.find("log");
  // Without a log section the level stays at Config's own default; a section without "loglevel"
  // sets Warning.
  if (it == doc.end()) return {};
  // "access" and "error" would have the core write files of its own.
  if (auto k = onlyKeys(*it, "log", {"loglevel"}); !k) return k;
  auto level = stringAt(*it, "loglevel", "log");
  if (!level) return fail(level.error());
  static const std::map<std::string, LogLevel, std::less<>> kLevels = {
      {"", LogLevel::Warning},        {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warning", LogLevel::Warning}, {"error", LogLevel::Error}, {"none", LogLevel::None}};
  auto l = kLevels.find(*level);
  if (l == kLevels.end()) return fail(errorf("log: unsupported loglevel {}", quote(*level)));
  cfg.logLevel = l->second;
  return {};
}

Result<Config> load(const json& doc) {
  if (auto k = onlyKeys(doc, "config", {"log", "routing", "outbounds"}); !k) return fail(k.error());
  Config cfg;
  if (auto s = parseLog(doc, cfg); !s) return fail(s.error());

  auto obs = doc.find("outbounds");
  if (obs == doc.end() || !obs->is_array() || obs->empty()) {
    return fail(Error("outbounds: want a non-empty array"));
  }
  std::map<std::string, size_t, std::less<>> tags;
  // Runs parallel to `cfg.outbounds`: entry i is the tag that outbound i is dialled through, or
  // empty for none.
  std::vector<std::string> viaTags;
  for (const auto& o : *obs) {
    std::string via;
    auto out = parseOutbound(o, cfg.outbounds.size(), via);
    if (!out) return fail(out.error());
    // The size before the push is the index this outbound is about to get. Untagged outbounds may
    // repeat, since nothing can refer to them; a tag used twice would be ambiguous, and emplace
    // reports it by inserting nothing.
    if (!out->tag.empty() && !tags.emplace(out->tag, cfg.outbounds.size()).second) {
      return fail(errorf("outbounds: duplicate tag {}", quote(out->tag)));
    }
    cfg.outbounds.push_back(std::move(*out));
    viaTags.push_back(std::move(via));
  }
  // A second pass, because a tag may name an outbound further down and the map is complete only
  // now.
  for (size_t i = 0; i < cfg.outbounds.size(); ++i) {
    if (viaTags[i].empty()) continue;
    auto t = tags.find(viaTags[i]);
    if (t == tags.end()) {
      return fail(errorf("outbound {}: proxySettings names unknown outbound {}",
                         quote(cfg.outbounds[i].tag), quote(viaTags[i])));
    }
    cfg.outbounds[i].via = t->second;
  }
  // Each outbound is walked once: a document's chain may hold many thousands of them, and
  // walking every chain from every outbound took quadratic time on a data-path thread.
  enum class Walk : uint8_t { Unseen, OnPath, Ends };
  std::vector<Walk> walk(cfg.outbounds.size(), Walk::Unseen);
  for (size_t i = 0; i < cfg.outbounds.size(); ++i) {
    std::optional<size_t> at = i;
    // Stops at the end of the chain or at an outbound already marked. With 0 -> 1 -> 2, the walk
    // from 0 marks all three and runs out. If 3 -> 1, the walk from 3 marks 3 and stops at 1,
    // which Ends by then. With 0 -> 1 -> 0 it stops at 0 while that is still OnPath, which is the
    // cycle; an outbound naming itself is caught the same way.
    while (at && walk[*at] == Walk::Unseen) {
      walk[*at] = Walk::OnPath;
      at = cfg.outbounds[*at].via;
    }
    // Back on this walk's own path: it has come back to itself.
    if (at && walk[*at] == Walk::OnPath) {
      return fail(errorf("outbound {}: proxySettings cycle", quote(cfg.outbounds[i].tag)));
    }
    // Retraces the same path and settles it before the next start. If marks stayed OnPath, a later
    // walk joining this chain would be mistaken for a cycle.
    for (at = i; at && walk[*at] == Walk::OnPath; at = cfg.outbounds[*at].via) {
      walk[*at] = Walk::Ends;
    }
  }
  // Comes last because the rule's target is looked up in the finished tag map.
  if (auto s = parseRouting(doc, tags, cfg); !s) return fail(s.error());
  return cfg;
}

}  // namespace

Result<std::vector<const Outbound*>> Config::chain(Network network) const {
  bool routed = false;
  for (auto n : ruleNetworks) routed = routed || n == network;
  // Unrouted traffic is refused rather than sent out of the first outbound, which for a
  // node is usually the direct one.
  if (!routed) return fail(errorf("no route for {}", network == Network::TCP ? "tcp" : "udp"));
  std::vector<const Outbound*> hops;
  // Collects from the rule's outbound towards the one that is dialled directly. There is no cycle
  // or bounds check here: load has ensured that each `via` is a valid index and that the chain
  // ends.
  for (std::optional<size_t> at = ruleOutbound; at; at = outbounds[*at].via) {
    hops.push_back(&outbounds[*at]);
  }
  // Puts the hops in dialling order: if the rule picks A and A goes through B, A and B are
  // collected and B, A is returned. The pointers refer into this Config's `outbounds`, so they
  // hold only while it lives and that vector is unchanged.
  std::ranges::reverse(hops);
  return hops;
}

Result<Config> LoadConfig(std::string_view text) {
  // Runs on the raw text, so a document nested too deeply is turned away before any tree is built
  // from it.
  if (!jsonNestingWithin(text)) return fail(Error("JSON nested too deeply"));
  json doc;
  try {
    // The try covers parsing alone. Type errors thrown by JSON accessors inside load would escape,
    // so the code there has to test a value's type before reading it.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  }
  return load(doc);
}

}  // namespace zorv::core

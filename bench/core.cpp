// The proxy core's protocols against the packaged client of the same server, measured in one
// run: a client reaching a target through the mainland road of a local port, whose node is the
// server, against the same client through the packaged client (a SOCKS5 server of its own with
// the same outbound) reaching the same server. Prints one table of cases, each with its bulk and
// connection-rate ratios and their targets. `bench_core <text>` runs only the cases whose name
// holds the text.
//
// Every client speaks first, in the bulk transfers too: v2ray's client holds its request up to
// 100 ms for the first bytes (which would otherwise be all a short connection measured), and its
// trojan client sends no request at all before them.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/benchpeers.h"
#include "engine/common/settings.h"
#include "engine/log/logger.h"
#include "engine/proxy/domainfilter.h"
#include "engine/proxy/proxyinstance.h"
#include "engine/proxy/vv/engine.h"
#include "engine/proxy/vv/region.h"
#include "tests/support/peers.h"

using namespace zorv::bench;
using json = nlohmann::json;

namespace {

constexpr size_t kBulkBytes = size_t{256} << 20;
constexpr int kShortConns = 500;
constexpr double kBulkTarget = 0.9;
constexpr double kShortTarget = 0.8;
constexpr std::string_view kFirst = "?";
constexpr const char* kShadowsocksMethod = "aes-128-gcm";

enum class Server { V2ray, SsServer };
enum class Client { V2ray, SsLocal, Trojan };

struct Case {
  std::string_view protocol;
  bool tls;
  Server server;
  // The packaged client the core is measured against.
  Client client;
};

// Trojan has no plain form (the core refuses it without TLS). The trojan program's own server
// answers its fallback rather than v2ray's; its client is measured against v2ray's server.
constexpr Case kCases[] = {
    {"vless", false, Server::V2ray, Client::V2ray},
    {"vless", true, Server::V2ray, Client::V2ray},
    {"vmess", false, Server::V2ray, Client::V2ray},
    {"vmess", true, Server::V2ray, Client::V2ray},
    {"trojan", true, Server::V2ray, Client::V2ray},
    {"trojan", true, Server::V2ray, Client::Trojan},
    {"shadowsocks", false, Server::SsServer, Client::SsLocal},
    {"shadowsocks", false, Server::SsServer, Client::V2ray},
    {"shadowsocks", true, Server::V2ray, Client::V2ray},
};

const char* clientName(Client c) {
  switch (c) {
    case Client::V2ray:
      return "v2ray";
    case Client::SsLocal:
      return "ss-local";
    case Client::Trojan:
      return "trojan";
  }
  return "";
}

std::string nameOf(const Case& c) {
  return fmt::format("{} over {}, {} client{}", c.protocol, c.tls ? "tls" : "tcp",
                     clientName(c.client), c.server == Server::SsServer ? ", ss-server" : "");
}

struct Secrets {
  std::string id = ts::randomUUID();
  std::string password = ts::randomHex(12);
};

// The outbound both clients use: the core's node and v2ray's client outbound.
json outboundOf(const Case& c, int serverPort, const Secrets& s) {
  json o = {{"protocol", c.protocol}};
  json server = {{"address", "127.0.0.1"}, {"port", serverPort}};
  if (c.protocol == "vless") {
    server["users"] = {{{"id", s.id}, {"encryption", "none"}}};
    o["settings"] = {{"vnext", {server}}};
  } else if (c.protocol == "vmess") {
    server["users"] = {{{"id", s.id}, {"alterId", 0}, {"security", "aes-128-gcm"}}};
    o["settings"] = {{"vnext", {server}}};
  } else {
    server["password"] = s.password;
    if (c.protocol == "shadowsocks") server["method"] = kShadowsocksMethod;
    o["settings"] = {{"servers", {server}}};
  }
  o["streamSettings"] = {{"network", "tcp"}, {"security", c.tls ? "tls" : "none"}};
  if (c.tls) o["streamSettings"]["tlsSettings"] = {{"serverName", "localhost"}};
  return o;
}

json inboundOf(const Case& c, int port, const Secrets& s, const ts::TempDir& ca) {
  json in = {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", c.protocol}};
  if (c.protocol == "vless") {
    in["settings"] = {{"clients", {{{"id", s.id}}}}, {"decryption", "none"}};
  } else if (c.protocol == "vmess") {
    in["settings"] = {{"clients", {{{"id", s.id}, {"alterId", 0}}}}};
  } else if (c.protocol == "trojan") {
    in["settings"] = {{"clients", {{{"password", s.password}}}}};
  } else {
    in["settings"] = {{"method", kShadowsocksMethod}, {"password", s.password}, {"network", "tcp"}};
  }
  in["streamSettings"] = {{"network", "tcp"}, {"security", c.tls ? "tls" : "none"}};
  if (c.tls) {
    in["streamSettings"]["tlsSettings"] = {
        {"certificates",
         {{{"certificateFile", ca.file("server.pem")}, {"keyFile", ca.file("server.key")}}}}};
  }
  return in;
}

struct Row {
  const Case* c;
  std::string name;
  int serverPort = 0;
  int clientPort = 0;
  double bulkOurs = 0, bulkTheirs = 0;
  double connsOurs = 0, connsTheirs = 0;
};

// The peer, or null after saying why it did not start.
std::unique_ptr<ts::Peer> started(zorv::Result<std::unique_ptr<ts::Peer>> p, const char* what) {
  if (p) return std::move(*p);
  std::fprintf(stderr, "start %s: %s\n", what, p.error().text().c_str());
  return nullptr;
}

void printRatio(const char* what, double ours, double theirs, double target) {
  // A peer that completed nothing gives nothing to compare with.
  if (theirs <= 0) {
    std::printf("  %-12s %9.0f %9.0f %7s  >= %.2f  no ratio: the packaged client completed none\n",
                what, ours, theirs, "-", target);
    return;
  }
  double ratio = ours / theirs;
  std::printf("  %-12s %9.0f %9.0f %7.2f  >= %.2f  %s\n", what, ours, theirs, ratio, target,
              ratio >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  startBench();
  const std::string only = argc > 1 ? argv[1] : "";

  ts::TempDir dir;
  if (auto st = ts::makeTestCA(dir); !st) {
    std::fprintf(stderr, "test CA: %s\n", st.error().text().c_str());
    return 1;
  }
  zorv::Settings settings = zorv::settings();
  settings.extraCAFile = dir.file("ca.pem");
  zorv::setSettings(settings);
  // v2ray's client trusts the same CA, and only it.
  setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);

  const Secrets secrets;
  std::vector<Row> rows;
  for (const auto& c : kCases) {
    std::string name = nameOf(c);
    if (name.find(only) != std::string::npos) rows.push_back({&c, name});
  }
  if (rows.empty()) {
    std::fprintf(stderr, "no case matches %s\n", only.c_str());
    return 1;
  }

  // One v2ray server with an inbound per protocol and transport, shared by the rows that use it.
  json serverIn = json::array();
  std::map<std::pair<std::string_view, bool>, int> v2rayPorts;
  int lastServerPort = 0;
  std::unique_ptr<ts::Peer> ssServer;
  ts::TempDir ssServerDir;
  for (auto& r : rows) {
    if (r.c->server == Server::SsServer) {
      if (!ssServer) {
        ssServer = started(ts::startShadowsocks(ssServerDir, kShadowsocksMethod, secrets.password),
                           "ss-server");
        if (!ssServer) return 1;
      }
      r.serverPort = ssServer->port();
      continue;
    }
    auto [it, added] = v2rayPorts.try_emplace({r.c->protocol, r.c->tls}, 0);
    if (added) {
      it->second = lastServerPort = ts::freePort();
      serverIn.push_back(inboundOf(*r.c, it->second, secrets, dir));
    }
    r.serverPort = it->second;
  }
  ts::TempDir serverDir, clientDir, ssLocalDir;
  std::unique_ptr<ts::Peer> server, client, ssLocal, trojanClient;
  if (!serverIn.empty()) {
    server = started(ts::startV2ray(serverDir,
                                    json{{"log", {{"loglevel", "none"}}},
                                         {"inbounds", serverIn},
                                         {"outbounds", {{{"protocol", "freedom"}}}}}
                                        .dump(),
                                    lastServerPort),
                     "v2ray server");
    if (!server) return 1;
  }

  // One v2ray client with a SOCKS5 inbound routed to its own outbound per row.
  json clientIn = json::array(), clientOut = json::array(), rules = json::array();
  int lastClientPort = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    std::unique_ptr<ts::Peer>* peer = nullptr;
    switch (r.c->client) {
      case Client::V2ray: {
        r.clientPort = lastClientPort = ts::freePort();
        std::string tag = std::to_string(i);
        clientIn.push_back({{"listen", "127.0.0.1"},
                            {"port", r.clientPort},
                            {"protocol", "socks"},
                            {"tag", "in" + tag},
                            {"settings", {{"auth", "noauth"}, {"udp", false}}}});
        json out = outboundOf(*r.c, r.serverPort, secrets);
        out["tag"] = "out" + tag;
        clientOut.push_back(out);
        rules.push_back(
            {{"type", "field"}, {"inboundTag", {"in" + tag}}, {"outboundTag", "out" + tag}});
        continue;
      }
      case Client::SsLocal:
        peer = &ssLocal;
        *peer = started(ts::startShadowsocksLocal(ssLocalDir, r.serverPort, kShadowsocksMethod,
                                                  secrets.password),
                        "ss-local");
        break;
      case Client::Trojan:
        peer = &trojanClient;
        *peer = started(ts::startTrojanClient(dir, secrets.password, r.serverPort), "trojan");
        break;
    }
    if (!*peer) return 1;
    r.clientPort = (*peer)->port();
  }
  if (!clientIn.empty()) {
    client = started(ts::startV2ray(clientDir,
                                    json{{"log", {{"loglevel", "none"}}},
                                         {"inbounds", clientIn},
                                         {"outbounds", clientOut},
                                         {"routing", {{"rules", rules}}}}
                                        .dump(),
                                    lastClientPort),
                     "v2ray client");
    if (!client) return 1;
  }

  // The mainland road with no upstream of the user's own: connections leave through the node.
  zorv::vv::setRegionFlagsForTest(false, false);
  zorv::vv::InstallCoreEngine();
  const std::string name = "localhost";
  zorv::proxy::StartDomainFilter(
      [name] { return std::optional<std::vector<std::string>>(std::vector<std::string>{name}); });
  auto record = std::make_shared<const zorv::config::ProxyConfig>(
      zorv::config::ProxyConfig{"", "", "", "noproxy"});
  zorv::proxy::ProxyInstance port(record);
  if (auto st = port.Start("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    return 1;
  }
  Source big(kBulkBytes, true);
  Reply one;

  for (auto& r : rows) {
    json node = {{"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
    json proxy = outboundOf(*r.c, r.serverPort, secrets);
    proxy["tag"] = "proxy";
    node["outbounds"].push_back(proxy);
    std::string nodeConfig = node.dump();
    zorv::vv::SetBaseConfigSource([nodeConfig] { return nodeConfig; });
    std::vector<int> failed;
    auto rates = shortConns({Way{port.Port()}, Way{r.clientPort}}, one.port(), name, kShortConns,
                            kFirst, &failed);
    // A rate made of few answers is no rate of a working path.
    if (failed[0] + failed[1] > 0) {
      std::printf("%s: connections without an answer: core %d, client %d of %d\n", r.name.c_str(),
                  failed[0], failed[1], kShortConns);
    }
    r.connsOurs = rates[0];
    r.connsTheirs = rates[1];
    // The best of three each, taken in turns so that a machine that gets busier weighs on both.
    for (int i = 0; i < 3; ++i) {
      r.bulkOurs = std::max(r.bulkOurs, bulk(port.Port(), big.port(), name, kBulkBytes, kFirst));
      r.bulkTheirs =
          std::max(r.bulkTheirs, bulk(r.clientPort, big.port(), name, kBulkBytes, kFirst));
    }
    std::printf(
        "%s: connections core %.0f/s, client %.0f/s; bulk %zu MiB core %.0f MB/s, "
        "client %.0f MB/s\n",
        r.name.c_str(), r.connsOurs, r.connsTheirs, kBulkBytes >> 20, r.bulkOurs, r.bulkTheirs);
  }
  port.Stop();

  std::printf(
      "core / packaged client of the same server (bulk in MB/s, connections per second):\n");
  std::printf("  %-12s %9s %9s %7s  %-7s  %s\n", "", "core", "client", "ratio", "target", "");
  for (const auto& r : rows) {
    std::printf("%s\n", r.name.c_str());
    printRatio("bulk", r.bulkOurs, r.bulkTheirs, kBulkTarget);
    printRatio("connections", r.connsOurs, r.connsTheirs, kShortTarget);
  }
  return 0;
}

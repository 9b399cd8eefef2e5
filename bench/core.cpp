// The proxy core's protocols against the packaged client of the same server, measured in one
// run: a client reaching a target through the mainland road of a local port, whose node is a
// v2ray server (vless over TCP and over TLS, trojan over TLS), against the same client through
// v2ray's own client (a SOCKS5 inbound with the same outbound) reaching the same server.
// Prints, per protocol, the bulk and connection-rate ratios with their targets. Each short
// connection's client speaks first: v2ray's client holds its request up to 100 ms for the first
// bytes, which would otherwise be all it measured.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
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

struct Case {
  std::string name;
  std::string protocol;
  bool tls = false;
  int serverPort = 0;
  int clientPort = 0;
};

// The outbound both clients use: the core's node and v2ray's client outbound.
json outboundOf(const Case& c, const std::string& id, const std::string& password) {
  json o = {{"protocol", c.protocol}};
  if (c.protocol == "vless") {
    o["settings"] = {{"vnext",
                      {{{"address", "127.0.0.1"},
                        {"port", c.serverPort},
                        {"users", {{{"id", id}, {"encryption", "none"}}}}}}}};
  } else {
    o["settings"] = {
        {"servers", {{{"address", "127.0.0.1"}, {"port", c.serverPort}, {"password", password}}}}};
  }
  o["streamSettings"] = {{"network", "tcp"}, {"security", c.tls ? "tls" : "none"}};
  if (c.tls) o["streamSettings"]["tlsSettings"] = {{"serverName", "localhost"}};
  return o;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  startBench();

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

  const std::string id = ts::randomUUID();
  const std::string password = ts::randomHex(12);
  std::vector<Case> cases = {{"vless over tcp", "vless", false},
                             {"vless over tls", "vless", true},
                             {"trojan over tls", "trojan", true}};
  json serverIn = json::array(), clientIn = json::array(), clientOut = json::array(),
       rules = json::array();
  const json tls = {
      {"certificates",
       {{{"certificateFile", dir.file("server.pem")}, {"keyFile", dir.file("server.key")}}}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    c.serverPort = ts::freePort();
    c.clientPort = ts::freePort();
    json in = {{"listen", "127.0.0.1"}, {"port", c.serverPort}, {"protocol", c.protocol}};
    in["settings"] = c.protocol == "vless"
                         ? json{{"clients", {{{"id", id}}}}, {"decryption", "none"}}
                         : json{{"clients", {{{"password", password}}}}};
    in["streamSettings"] = {{"network", "tcp"}, {"security", c.tls ? "tls" : "none"}};
    if (c.tls) in["streamSettings"]["tlsSettings"] = tls;
    serverIn.push_back(in);
    std::string tag = std::to_string(i);
    clientIn.push_back({{"listen", "127.0.0.1"},
                        {"port", c.clientPort},
                        {"protocol", "socks"},
                        {"tag", "in" + tag},
                        {"settings", {{"auth", "noauth"}, {"udp", false}}}});
    json out = outboundOf(c, id, password);
    out["tag"] = "out" + tag;
    clientOut.push_back(out);
    rules.push_back(
        {{"type", "field"}, {"inboundTag", {"in" + tag}}, {"outboundTag", "out" + tag}});
  }
  ts::TempDir serverDir, clientDir;
  auto server = ts::startV2ray(serverDir,
                               json{{"log", {{"loglevel", "none"}}},
                                    {"inbounds", serverIn},
                                    {"outbounds", {{{"protocol", "freedom"}}}}}
                                   .dump(),
                               cases.back().serverPort);
  auto client = ts::startV2ray(clientDir,
                               json{{"log", {{"loglevel", "none"}}},
                                    {"inbounds", clientIn},
                                    {"outbounds", clientOut},
                                    {"routing", {{"rules", rules}}}}
                                   .dump(),
                               cases.back().clientPort);
  for (auto* peer : {&server, &client}) {
    if (!*peer) {
      std::fprintf(stderr, "start v2ray: %s\n", peer->error().text().c_str());
      return 1;
    }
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
  Source big(kBulkBytes);
  Reply one;

  struct Result {
    double bulk = 0, short_ = 0;
  };
  std::vector<Result> ratios;
  for (const auto& c : cases) {
    json node = {{"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
    json proxy = outboundOf(c, id, password);
    proxy["tag"] = "proxy";
    node["outbounds"].push_back(proxy);
    std::string nodeConfig = node.dump();
    zorv::vv::SetBaseConfigSource([nodeConfig] { return nodeConfig; });
    auto rates =
        shortConns({Way{port.Port()}, Way{c.clientPort}}, one.port(), name, kShortConns, "?");
    std::printf("%s: connections core %.0f/s, v2ray client %.0f/s\n", c.name.c_str(), rates[0],
                rates[1]);
    // The best of three each, taken in turns so that a machine that gets busier weighs on both.
    double ours = 0, theirs = 0;
    for (int i = 0; i < 3; ++i) {
      ours = std::max(ours, bulk(port.Port(), big.port(), name, kBulkBytes));
      theirs = std::max(theirs, bulk(c.clientPort, big.port(), name, kBulkBytes));
    }
    std::printf("%s: bulk %zu MiB core %.0f MB/s, v2ray client %.0f MB/s\n", c.name.c_str(),
                kBulkBytes >> 20, ours, theirs);
    ratios.push_back({theirs > 0 ? ours / theirs : -1, rates[1] > 0 ? rates[0] / rates[1] : 0});
  }
  port.Stop();

  std::printf("ratios (core / v2ray client):\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    // A peer that completed no transfer gives nothing to compare with.
    if (ratios[i].bulk >= 0) {
      report(fmt::format("bulk, {}", cases[i].name).c_str(), ratios[i].bulk, kBulkTarget);
    } else {
      std::printf("  bulk, %s: no ratio, v2ray's client completed no transfer\n",
                  cases[i].name.c_str());
    }
    report(fmt::format("connections, {}", cases[i].name).c_str(), ratios[i].short_, kShortTarget);
  }
  return 0;
}

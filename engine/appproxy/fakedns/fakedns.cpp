#include "engine/appproxy/fakedns/fakedns.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/common/bytes.h"
#include "engine/common/dnswire.h"
#include "engine/common/text.h"

namespace zorv::appproxy::fakedns {
namespace {

using dns::kHeaderLen;
constexpr size_t kMaxName = 253;
constexpr uint32_t kPoolLast = 0xc613ffff;  // 198.19.255.255
constexpr uint32_t kPoolEnd = 0xc6140000;   // 198.20.0.0
constexpr uint32_t kReserved = 0xc6120002;  // 198.18.0.2

void set16(std::string& out, size_t off, uint16_t v) {
  out[off] = static_cast<char>(v >> 8);
  out[off + 1] = static_cast<char>(v & 0xff);
}

bool handledType(uint16_t t) {
  return t == kTypeA || t == kTypeAAAA || t == kTypeSVCB || t == kTypeHTTPS;
}

// Routers and gateways often own .0, .255 and 198.18.0.2 of a benchmark range.
bool usable(uint32_t ip) {
  uint8_t last = ip & 0xff;
  return last != 0 && last != 255 && ip != kReserved;
}

// The name goes on into log lines, routing rules and dials, so only host-name bytes and no
// empty label.
bool hostName(std::string_view name) {
  bool labelStart = true;
  for (char c : name) {
    if (c == '.') {
      if (labelStart) return false;
      labelStart = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
    labelStart = false;
  }
  return true;
}

// A response with the ID and the very question of `query` (servers may change the name's
// case); the question of `query` runs to its end.
bool answersQuery(std::string_view msg, std::string_view query) {
  if (query.size() <= kHeaderLen || msg.size() < query.size()) return false;
  if (msg[0] != query[0] || msg[1] != query[1]) return false;
  if ((static_cast<uint8_t>(msg[2]) & 0x80) == 0 || be16(msg, 4) != 1) return false;
  return equalFoldASCII(msg.substr(kHeaderLen, query.size() - kHeaderLen),
                        query.substr(kHeaderLen));
}

}  // namespace

bool InFakeRange(uint32_t ip) { return (ip & 0xfffe0000) == 0xc6120000; }

bool InFakePool(uint32_t ip) { return ip >= Map::kFirst && ip <= kPoolLast; }

std::string Normalize(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ignorable(std::string_view name) {
  return name.empty() || name.size() > kMaxName || name.find('.') == std::string_view::npos ||
         !hostName(name) || name.find("in-addr.arpa") != std::string_view::npos ||
         name.find("ip6.arpa") != std::string_view::npos;
}

std::optional<Question> ParseQuestion(std::string_view msg) {
  if (msg.size() < kHeaderLen || be16(msg, 4) != 1) return std::nullopt;
  size_t off = kHeaderLen;
  std::string name;
  while (true) {
    if (off >= msg.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(msg[off]);
    if (len == 0) {
      ++off;
      break;
    }
    // Compression pointers count as over-long labels: a question never needs one.
    if (len >= 64 || off + 1 + len > msg.size()) return std::nullopt;
    std::string_view label = msg.substr(off + 1, len);
    // Once joined, a dot inside a label would read as two labels: another name.
    if (label.find('.') != std::string_view::npos) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(label);
    off += 1 + len;
  }
  if (name.empty() || off + 4 > msg.size()) return std::nullopt;
  return Question{Normalize(name), be16(msg, off), off + 4};
}

std::string BuildResponse(std::string_view query, size_t end, bool withAnswer, uint32_t addr) {
  if (end < kHeaderLen || end > query.size()) return {};
  std::string reply(query.substr(0, end));
  reply[2] = static_cast<char>(0x81);
  reply[3] = static_cast<char>(0x80);
  set16(reply, 4, 1);
  set16(reply, 6, withAnswer ? 1 : 0);
  set16(reply, 8, 0);
  set16(reply, 10, 0);
  if (withAnswer) {
    reply.append("\xc0\x0c", 2);
    put16(reply, kTypeA);
    put16(reply, 1);
    put16(reply, 0);  // TTL 0, so nothing outlives the engine in a cache
    put16(reply, 0);
    put16(reply, 4);
    put16(reply, static_cast<uint16_t>(addr >> 16));
    put16(reply, static_cast<uint16_t>(addr & 0xffff));
  }
  return reply;
}

std::optional<uint32_t> firstA(std::string_view msg) {
  auto answers = dns::Answers(msg);
  if (!answers) return std::nullopt;
  for (const auto& r : *answers) {
    if (r.type != kTypeA || r.data.size() != 4) continue;
    uint32_t ip = (uint32_t{be16(r.data, 0)} << 16) | be16(r.data, 2);
    if (ip == 0) return std::nullopt;
    return ip;
  }
  return std::nullopt;
}

std::string FormatIP(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string FormatResolvers(const std::vector<uint32_t>& addrs) {
  std::string out;
  for (uint32_t a : addrs) {
    if (!out.empty()) out.push_back(' ');
    out += FormatIP(a);
  }
  return out;
}

void addResolver(std::vector<uint32_t>& list, uint32_t ip) {
  if (ip == 0 || InFakePool(ip) || std::find(list.begin(), list.end(), ip) != list.end()) return;
  list.push_back(ip);
}

Map::Map(Network& net, const Clock& clock, uint16_t dnsPort)
    : net_(net), clock_(clock), dnsPort_(dnsPort) {}

void Map::SetResolvers(std::vector<uint32_t> addrs) {
  std::lock_guard lock(mu_);
  resolvers_ = std::move(addrs);
}

std::optional<std::string> Map::Domain(uint32_t addr) const {
  std::lock_guard lock(mu_);
  auto it = byIP_.find(addr);
  if (it == byIP_.end()) return std::nullopt;
  return it->second;
}

std::optional<Map::Claimed> Map::Claim(std::string_view rawName, uint16_t qtype) {
  std::string name = Normalize(rawName);
  if (ignorable(name) || !handledType(qtype)) return std::nullopt;
  auto [addr, fresh] = assign(name);
  if (addr == 0) return std::nullopt;
  // An AAAA or HTTPS query still gives the name its address, so the A query that follows
  // the empty answer finds it.
  if (qtype == kTypeA) return Claimed{addr, false, fresh};
  return Claimed{0, true, fresh};
}

std::pair<uint32_t, bool> Map::assign(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = byName_.find(name); it != byName_.end()) return {it->second, false};
  for (int tries = 0; tries < 8; ++tries) {
    uint32_t candidate = next_;
    next_ = candidate + 1 >= kPoolEnd ? kFirst : candidate + 1;
    if (!usable(candidate) || byIP_.contains(candidate)) continue;
    byName_.emplace(name, candidate);
    byIP_.emplace(candidate, name);
    return {candidate, true};
  }
  return {0, false};
}

bool Map::SinkResponse(std::string_view name, uint16_t qtype) const {
  if (!handledType(qtype)) return false;
  std::string n = Normalize(name);
  std::lock_guard lock(mu_);
  return byName_.contains(n);
}

void Map::Bypass(uint16_t port, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    bypass_.insert(port);
  } else {
    bypass_.erase(port);
  }
}

bool Map::Bypassed(uint16_t port) const {
  std::lock_guard lock(mu_);
  return bypass_.contains(port);
}

boost::asio::awaitable<std::optional<uint32_t>> Map::ResolveReal(std::string rawName) {
  std::string name = Normalize(rawName);
  std::vector<uint32_t> resolvers;
  {
    std::lock_guard lock(mu_);
    auto real = real_.find(name);
    if (real != real_.end() && real->second.addr != 0 && clock_.now() < real->second.until) {
      co_return real->second.addr;
    }
    resolvers = resolvers_;
  }
  if (name.empty()) co_return std::nullopt;
  for (uint32_t r : resolvers) {
    auto addr = co_await queryA(r, name);
    if (addr && !InFakePool(*addr)) {
      rememberReal(name, *addr);
      co_return addr;
    }
  }
  co_return std::nullopt;
}

void Map::rememberReal(const std::string& name, uint32_t addr) {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  // A program that asks for ever new names (one wildcard domain will do) must not grow the
  // cache without end: what has expired goes once a minute.
  if (now >= nextRealSweep_) {
    std::erase_if(real_, [now](const auto& e) { return e.second.until <= now; });
    nextRealSweep_ = now + kRealTTL;
  }
  real_[name] = Real{addr, now + kRealTTL};
}

boost::asio::awaitable<std::optional<uint32_t>> Map::queryA(uint32_t resolver, std::string name) {
  auto deadline = std::chrono::steady_clock::now() + kQueryTimeout;
  auto sock = co_await net_.Open();
  if (!sock) co_return std::nullopt;
  uint16_t port = (*sock)->LocalPort();
  // The DNS loop must let this exchange pass untouched, or it would answer it with a fake.
  Bypass(port, true);
  struct Unbypass {
    Map& m;
    std::unique_ptr<Socket>& s;
    uint16_t port;
    // Closed first, the port could pass to another program's query while still bypassed.
    ~Unbypass() {
      m.Bypass(port, false);
      s.reset();
    }
  } unbypass{*this, *sock, port};

  auto id = dns::RandomID();
  auto query = id ? dns::BuildQuery(name, *id) : std::nullopt;
  if (!query) co_return std::nullopt;
  if (!co_await (*sock)->Send(resolver, dnsPort_, *query, deadline)) co_return std::nullopt;
  // Anyone may send to the port: what is not the answer is let pass, and the real answer may
  // still come before the deadline.
  while (auto reply = co_await (*sock)->Receive(deadline)) {
    if (reply->FromIP != resolver || reply->FromPort != dnsPort_) continue;
    const std::string& msg = reply->Data;
    if (!answersQuery(msg, *query)) continue;
    if ((static_cast<uint8_t>(msg[3]) & 0x0f) != 0) co_return std::nullopt;
    auto addr = firstA(msg);
    if (!addr || InFakePool(*addr)) co_return std::nullopt;
    co_return addr;
  }
  co_return std::nullopt;
}

}  // namespace zorv::appproxy::fakedns

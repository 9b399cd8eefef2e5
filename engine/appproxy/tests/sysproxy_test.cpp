#include "engine/appproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/appproxy/tests/fake_machine.h"
#include "engine/appproxy/tests/fake_proxysources.h"
#include "engine/appproxy/tests/held_conn.h"
#include "engine/appproxy/tests/synthetic.h"
#include "engine/common/text.h"
#include "tests/support/peers.h"

namespace zorv::appproxy {
namespace {

using namespace std::chrono_literals;
using proc::RecordingLog;

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

const std::string kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kConnections = kSettings + "\\Connections";

// Names resolve from a table; IP literals as the engine reads them; nothing else resolves.
Result<uint32_t> tableResolve(const std::string& host) {
  static const std::map<std::string, uint32_t> kNames = {{"proxy.lan", ip(10, 1, 2, 3)}};
  if (auto it = kNames.find(host); it != kNames.end()) return it->second;
  if (host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
      host.find_first_of(".:") != std::string::npos) {
    return resolveIPv4(host);
  }
  return fail(errorf("lookup {}: no such host", host));
}

std::string render(const std::vector<endpoint>& eps) {
  std::string out;
  for (const auto& e : eps) out += (out.empty() ? "" : ", ") + e.text();
  return out;
}

// A "DefaultConnectionSettings" value: version, counter, flags, the stated length (the text's
// own unless given), the text, then `tail`.
std::vector<uint8_t> connectionBlob(uint32_t flags, std::string_view server,
                                    std::optional<uint32_t> stated = std::nullopt,
                                    std::string_view tail = "") {
  std::vector<uint8_t> v;
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  word(0x46);
  word(7);
  word(flags);
  word(stated.value_or(static_cast<uint32_t>(server.size())));
  v.insert(v.end(), server.begin(), server.end());
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST(SysProxy, ConnectionSettingsValue) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::optional<std::pair<uint32_t, std::string>> want;
  };
  auto head15 = connectionBlob(2, "");
  head15.pop_back();
  const Case kCases[] = {
      {"proxy on", connectionBlob(0x3, "127.0.0.1:8080"), {{0x3, "127.0.0.1:8080"}}},
      {"head only", connectionBlob(0x9, ""), {{0x9, ""}}},
      {"shorter than the head", head15, std::nullopt},
      {"empty", {}, std::nullopt},
      {"length past the end", connectionBlob(0x2, "127.0.0.1:8080", 15), std::nullopt},
      {"length far past the end", connectionBlob(0x2, "127.0.0.1:8080", 0xffffffff), std::nullopt},
      {"length of a text that is not there", connectionBlob(0x2, "", 4), std::nullopt},
      {"length shorter than the text",
       connectionBlob(0x2, "127.0.0.1:8080", 12),
       {{0x2, "127.0.0.1:80"}}},
      {"bytes after the text are not read",
       connectionBlob(0x2, "10.0.0.1:3128", std::nullopt, std::string_view("\0\0\x05garbage", 10)),
       {{0x2, "10.0.0.1:3128"}}},
      {"white space and trailing zero bytes",
       connectionBlob(0x2, std::string_view(" \t10.0.0.1:3128\0\0", 17)),
       {{0x2, "10.0.0.1:3128"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseConnectionSettings(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->flags, c.want->first);
    EXPECT_EQ(got->server, c.want->second);
  }
}

TEST(SysProxy, ServerTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
    std::vector<std::string_view> warned;  // pieces logged as unreadable
  };
  const Case kCases[] = {
      {"127.0.0.1:7890", "127.0.0.1:7890", {}},
      {"http=127.0.0.1:7890;https=127.0.0.1:7890", "127.0.0.1:7890, 127.0.0.1:7890", {}},
      {"socks=10.0.0.1:1080 ftp=10.0.0.2:21", "10.0.0.1:1080, 10.0.0.2:21", {}},
      {"proxy.lan", "10.1.2.3:80", {}},
      {"http://proxy.lan:3128/", "10.1.2.3:3128", {}},
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080", {}},
      {" ;; 127.0.0.1:1 ; ", "127.0.0.1:1", {}},
      {"[127.0.0.1]:8080", "127.0.0.1:8080", {}},
      {"", "", {}},
      {"nohost.invalid:8080", "", {"nohost.invalid:8080"}},
      {"http=nohost.invalid;https=10.0.0.9:443", "10.0.0.9:443", {"http=nohost.invalid"}},
      {"127.0.0.1:0", "", {"127.0.0.1:0"}},
      {"127.0.0.1:65536", "", {"127.0.0.1:65536"}},
      {"127.0.0.1:http", "", {"127.0.0.1:http"}},
      {"127.0.0.1:", "", {"127.0.0.1:"}},
      {"[::1]:8080", "", {"[::1]:8080"}},
      {"http://", "", {"http://"}},
      // Credentials in a server text never reach the log.
      {"http=user:secret@nohost.invalid:8080;https=10.0.0.9:443", "10.0.0.9:443",
       {"http=***@nohost.invalid:8080"}},
      {"http://user:secret@nohost.invalid:8080/", "", {"http://***@nohost.invalid:8080/"}},
      // ... nor when the password holds a character that would end a URL's authority.
      {"http=user:secret/1@nohost.invalid:8080", "", {"http=***@nohost.invalid:8080"}},
      {"socks://user:secret?2@nohost.invalid:1080", "", {"socks://***@nohost.invalid:1080"}},
      {"user:secret#3@nohost.invalid", "", {"***@nohost.invalid"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto logs = RecordingLog::Install();
    EXPECT_EQ(render(parseProxyServer(c.text, tableResolve)), c.want);
    for (auto piece : c.warned) {
      EXPECT_EQ(logs->count("系统代理地址解析失败: " + quote(piece)), 1u) << piece;
    }
    EXPECT_EQ(logs->count("系统代理地址解析失败"), c.warned.size());
    EXPECT_EQ(logs->count("secret"), 0u);
    RecordingLog::Uninstall();
  }
}

TEST(SysProxy, PACPatterns) {
  struct Case {
    std::string_view script;
    std::string_view want;
  };
  const Case kCases[] = {
      {R"(function FindProxyForURL(url, host) {
            if (shExpMatch(host, "*.lan")) return "DIRECT";
            return "PROXY 10.0.0.1:3128; SOCKS5 127.0.0.1:1080; DIRECT";
          })",
       "10.0.0.1:3128, 127.0.0.1:1080"},
      {"return 'proxy 10.0.0.2:80';", "10.0.0.2:80"},
      {"HTTPS 10.0.0.3:443; HTTP 10.0.0.4:8080; SOCKS 10.0.0.5:1080; SOCKS4 10.0.0.6:1081",
       "10.0.0.3:443, 10.0.0.4:8080, 10.0.0.5:1080, 10.0.0.6:1081"},
      {"PROXY\t proxy.lan:8080", "10.1.2.3:8080"},
      {"PROXY [127.0.0.1]:3128", "127.0.0.1:3128"},
      {"PROXY [::1]:3128; PROXY nohost.invalid:1", ""},
      {"XPROXY 10.0.0.9:1; PROXY10.0.0.9:2; PROXY 10.0.0.9; SOCKS6 10.0.0.9:3", ""},
      {"PROXY 10.0.0.7:99999", ""},
      {"DIRECT", ""},
  };
  auto logs = RecordingLog::Install();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(render(pacScriptEndpoints(c.script, tableResolve)), c.want);
  }
  // What a script names is skipped quietly when it is no proxy.
  EXPECT_EQ(logs->count("系统代理地址解析失败"), 0u);
  RecordingLog::Uninstall();
}

// A large script naming its proxy in every branch, or naming thousands of hosts, must not hold
// the refresh loop for a lookup of each.
TEST(SysProxy, PACLooksEachEntryUpOnceAndBoundsTheLookups) {
  std::map<std::string, int> asked;
  auto counting = [&](const std::string& host) {
    ++asked[host];
    return tableResolve(host);
  };
  std::string repeated;
  for (int i = 0; i < 5000; ++i) repeated += "return \"PROXY proxy.lan:8080; DIRECT\";\n";
  EXPECT_EQ(render(dedupe(pacScriptEndpoints(repeated, counting))), "10.1.2.3:8080");
  EXPECT_EQ(asked["proxy.lan"], 1);

  asked.clear();
  std::string many = "PROXY 10.9.9.9:1;";
  for (int i = 0; i < 5000; ++i) many += fmt::format(" PROXY h{}.invalid:80;", i);
  auto found = pacScriptEndpoints(many, counting);
  EXPECT_EQ(render(found), "10.9.9.9:1");
  size_t lookups = 0;
  for (const auto& [host, n] : asked) {
    EXPECT_EQ(n, 1) << host;
    lookups += static_cast<size_t>(n);
  }
  EXPECT_LE(lookups, 64u);
}

TEST(SysProxy, DedupeKeepsOneOfEachSortedByAddressThenPort) {
  std::vector<endpoint> in = {{ip(10, 0, 0, 2), 80},        {ip(127, 0, 0, 1), 7890},
                              {ip(10, 0, 0, 1), 90},        {ip(10, 0, 0, 2), 80},
                              {ip(10, 0, 0, 1), 80},        {ip(127, 0, 0, 1), 7890},
                              {ip(9, 255, 255, 255), 65535}};
  EXPECT_EQ(render(dedupe(in)),
            "9.255.255.255:65535, 10.0.0.1:80, 10.0.0.1:90, 10.0.0.2:80, 127.0.0.1:7890");
  EXPECT_TRUE(dedupe({}).empty());
}

TEST(SysProxy, EndpointSetAnswers) {
  endpointSet set;
  EXPECT_FALSE(set.Has(ip(127, 0, 0, 1), 7890));  // nothing stored yet
  std::vector<endpoint> eps = {{ip(127, 0, 0, 1), 7890}, {ip(10, 0, 0, 1), 3128}};
  set.Store(eps);
  struct Case {
    uint32_t ip;
    uint16_t port;
    bool want;
  };
  const Case kCases[] = {
      {ip(127, 0, 0, 1), 7890, true},
      {ip(127, 0, 0, 2), 7890, true},  // any loopback address of a loopback endpoint
      {ip(127, 0, 0, 1), 7891, false},
      {ip(1, 0, 0, 127), 7890, true},  // 127.0.0.1 in reverse byte order
      {ip(1, 0, 0, 127), 7891, false},
      {ip(10, 0, 0, 1), 3128, true},
      {ip(1, 0, 0, 10), 3128, false},  // only loopback is taken as swapped
      {ip(10, 0, 0, 1), 7890, false},
      {ip(10, 0, 0, 2), 3128, false},
      {0, 7890, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE((endpoint{c.ip, c.port}.text()));
    EXPECT_EQ(set.Has(c.ip, c.port), c.want);
  }
  set.Store({});
  EXPECT_FALSE(set.Has(ip(127, 0, 0, 1), 7890));
  EXPECT_FALSE(set.Has(ip(10, 0, 0, 1), 3128));
}

// Readers on many threads while the set is replaced over and over: a reader must never see a
// freed or half-built set (the sanitizer builds catch either).
TEST(SysProxy, EndpointSetReplacedUnderReaders) {
  endpointSet set;
  const std::vector<endpoint> a = {{ip(10, 0, 0, 1), 1000}, {ip(127, 0, 0, 1), 1000}};
  const std::vector<endpoint> b = {{ip(10, 0, 0, 2), 2000}};
  set.Store(a);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        bool inA = set.Has(ip(10, 0, 0, 1), 1000);
        bool loop = set.Has(ip(127, 0, 0, 9), 1000);
        bool inB = set.Has(ip(10, 0, 0, 2), 2000);
        (void)inA;
        (void)loop;
        (void)inB;
        ++reads;
      }
    });
  }
  // Replaced until the readers have surely overlapped many replacements.
  for (int i = 0; i < 2000 || reads.load() < 20000; ++i) set.Store(i % 2 ? a : b);
  set.Store(b);
  done = true;
  readers.clear();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(set.Has(ip(10, 0, 0, 2), 2000));
  EXPECT_FALSE(set.Has(ip(10, 0, 0, 1), 1000));
}

// What collectProxySources reads from one machine's settings.
struct SourcesCase {
  const char* name;
  std::function<void(FakeProxySources&)> setup;
  std::string servers;  // joined by " | "
  std::string pac;
  std::string raw;
  bool winhttpRead;
};

const std::string kOff = R"(hkcu enable=false server=""; connections enable=false server="")";

TEST(SysProxy, SourcesInReadingOrder) {
  const auto hkcu = Hive::CurrentUser;
  const auto hku = Hive::Users;
  const std::string user = "S-1-5-21-11-22-33-1001";
  const std::string other = "S-1-5-21-11-22-33-1002";
  const SourcesCase kCases[] = {
      {"nothing set", [](FakeProxySources&) {}, "", "", kOff, false},
      {"proxy on, one per protocol",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 1u);
         s.Set(hkcu, kSettings, "ProxyServer",
               std::string("http=127.0.0.1:7890;https=127.0.0.1:7890"));
       },
       "http=127.0.0.1:7890;https=127.0.0.1:7890", "",
       R"(hkcu enable=true server="http=127.0.0.1:7890;https=127.0.0.1:7890"; connections enable=false server="")",
       true},
      {"server kept but proxy off",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 0u);
         s.Set(hkcu, kSettings, "ProxyServer", std::string(" 127.0.0.1:7890 "));
         s.SetIEConfig(IEProxyConfig{false, "", "127.0.0.1:9999", ""});
       },
       "", "", R"(hkcu enable=false server="127.0.0.1:7890"; connections enable=false server="")",
       false},
      {"enable stored as text is not on",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", std::string("1"));
         s.Set(hkcu, kSettings, "ProxyServer", std::string("127.0.0.1:7890"));
       },
       "", "", R"(hkcu enable=false server="127.0.0.1:7890"; connections enable=false server="")",
       false},
      {"connection value on lets WinHTTP be read",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 0u);
         s.Set(hkcu, kConnections, "DefaultConnectionSettings",
               connectionBlob(0x3, "127.0.0.1:8080"));
         s.SetIEConfig(IEProxyConfig{false, " http://127.0.0.1:81/ie.pac ", "127.0.0.1:9090", ""});
         s.SetDefaultProxy(DefaultProxyConfig{3, "10.0.0.8:8000", "<local>"});
       },
       "127.0.0.1:8080 | 127.0.0.1:9090 | 10.0.0.8:8000", "http://127.0.0.1:81/ie.pac",
       R"(hkcu enable=false server=""; connections enable=true server="127.0.0.1:8080"; )"
       R"(winhttp-ie enable=true server="127.0.0.1:9090"; winhttp enable=true server="10.0.0.8:8000")",
       true},
      {"WinHTTP without a proxy adds nothing",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 1u);
         s.Set(hkcu, kSettings, "ProxyServer", std::string("127.0.0.1:7890"));
         s.SetIEConfig(IEProxyConfig{true, "  ", " ", ""});
         s.SetDefaultProxy(DefaultProxyConfig{1, "10.0.0.8:8000", ""});
       },
       "127.0.0.1:7890", "",
       R"(hkcu enable=true server="127.0.0.1:7890"; connections enable=false server="")", true},
      {"script flag takes the address though the proxy is off",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 0u);
         s.Set(hkcu, kSettings, "AutoConfigURL", std::string(" http://127.0.0.1:81/a.pac "));
         s.Set(hkcu, kConnections, "DefaultConnectionSettings", connectionBlob(0x5, ""));
       },
       "", "http://127.0.0.1:81/a.pac", kOff, false},
      {"script address without the flag is not used",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 0u);
         s.Set(hkcu, kSettings, "AutoConfigURL", std::string("http://127.0.0.1:81/a.pac"));
         s.Set(hkcu, kConnections, "DefaultConnectionSettings", connectionBlob(0x1, ""));
       },
       "", "", kOff, false},
      {"the first script address wins",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 1u);
         s.Set(hkcu, kSettings, "AutoConfigURL", std::string("http://127.0.0.1:81/first.pac"));
         s.SetIEConfig(IEProxyConfig{false, "http://127.0.0.1:81/second.pac", "", ""});
       },
       "", "http://127.0.0.1:81/first.pac",
       R"(hkcu enable=true server=""; connections enable=false server=""; winhttp-ie enable=true server="")",
       true},
      {"a value that lies about its length reads as off",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "AutoConfigURL", std::string("http://127.0.0.1:81/a.pac"));
         s.Set(hkcu, kConnections, "DefaultConnectionSettings",
               connectionBlob(0x7, "127.0.0.1:8080", 4096));
       },
       "", "", kOff, false},
      {"every user's settings, system accounts and class keys left out",
       [&](FakeProxySources& s) {
         s.Set(hku, ".DEFAULT\\" + kSettings, "ProxyEnable", 1u);
         s.Set(hku, user + "\\" + kSettings, "ProxyEnable", 1u);
         s.Set(hku, user + "\\" + kSettings, "ProxyServer", std::string("10.0.0.1:3128"));
         s.Set(hku, user + "_Classes\\x", "ProxyEnable", 1u);
         s.Set(hku, "S-1-5-18\\" + kSettings, "ProxyEnable", 1u);
         s.Set(hku, other + "\\" + kConnections, "DefaultConnectionSettings",
               connectionBlob(0x2, "10.0.0.2:8080"));
       },
       "10.0.0.1:3128 | 10.0.0.2:8080", "",
       kOff +
           R"(; hku/1001 enable=true server="10.0.0.1:3128"; hku/1001/conn enable=false server=""; )"
           R"(hku/1002 enable=false server=""; hku/1002/conn enable=true server="10.0.0.2:8080")",
       false},
      {"a user's script address when that user's proxy is off",
       [&](FakeProxySources& s) {
         s.Set(hku, user + "\\" + kSettings, "AutoConfigURL",
               std::string("http://127.0.0.1:81/u.pac"));
         s.Set(hku, user + "\\" + kConnections, "DefaultConnectionSettings",
               connectionBlob(0x4, ""));
       },
       "", "http://127.0.0.1:81/u.pac",
       kOff + R"(; hku/1001 enable=false server=""; hku/1001/conn enable=false server="")", false},
      {"outside text is escaped in the description",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 1u);
         s.Set(hkcu, kSettings, "ProxyServer", std::string("a\"b\\c\x01\n"));
         s.Set(hkcu, kConnections, "DefaultConnectionSettings", connectionBlob(0x2, "h\xff:1"));
       },
       "a\"b\\c\x01 | h\xff:1", "",
       R"(hkcu enable=true server="a\"b\\c\x01"; connections enable=true server="h\xff:1")", true},
      {"credentials in a server text are hidden in the description",
       [&](FakeProxySources& s) {
         s.Set(hkcu, kSettings, "ProxyEnable", 1u);
         s.Set(hkcu, kSettings, "ProxyServer",
               std::string("http=u:secret@10.0.0.1:80;https=10.0.0.2:443 ftp://a:b@c:21"));
       },
       "http=u:secret@10.0.0.1:80;https=10.0.0.2:443 ftp://a:b@c:21", "",
       R"(hkcu enable=true server="http=***@10.0.0.1:80;https=10.0.0.2:443 ftp://***@c:21"; connections enable=false server="")",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeProxySources s;
    c.setup(s);
    auto got = collectProxySources(s);
    std::string servers;
    for (const auto& v : got.servers) servers += (servers.empty() ? "" : " | ") + v;
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(got.pac, c.pac);
    EXPECT_EQ(got.raw, c.raw);
    EXPECT_EQ(s.WinHttpReads() > 0, c.winhttpRead);
  }
}

// A PAC server on loopback: answers by path, counts requests, and never answers "/hang".
class pacServer {
 public:
  struct Answer {
    int status = 200;  // 0: the connection closes without an answer
    std::string body;
    std::string location;
  };

  pacServer() : server_([this](int fd) { serve(fd); }) {}

  void Route(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

 private:
  void serve(int fd) {
    std::string head = testsupport::readUntil(fd, "\r\n\r\n");
    size_t sp = head.find(' ');
    std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Answer a{404, "PROXY 10.9.9.9:9", ""};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
    }
    if (path == "/hang") {
      testsupport::readAll(fd);
      return;
    }
    if (a.status == 0) return;
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  a.status, a.body.size());
    if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
    testsupport::writeAll(fd, out + "\r\n" + a.body);
  }

  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, int> hits_;
  testsupport::TcpServer server_;
};

struct FetchCase {
  std::string address;
  std::string want;       // the text
  std::string wantError;  // or the start of the error
};

void expectFetches(std::span<const FetchCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = fetchPAC(c.address);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.want.size());
      EXPECT_TRUE(*got == c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.wantError)) << got.error().text();
    }
  }
}

TEST(SysProxy, FetchPACOverTheWeb) {
  pacServer srv;
  std::string big(3 << 20, 'x');
  srv.Route("/proxy.pac", {200, "PROXY 10.0.0.1:3128", ""});
  srv.Route("/big.pac", {200, big, ""});
  srv.Route("/moved.pac", {302, "", "/proxy.pac"});
  srv.Route("/tofile.pac", {302, "", "file:///etc/passwd"});
  srv.Route("/broken.pac", {500, "PROXY 10.9.9.8:8", ""});
  const FetchCase kCases[] = {
      {srv.URL("/proxy.pac"), "PROXY 10.0.0.1:3128", ""},
      {srv.URL("/moved.pac"), "PROXY 10.0.0.1:3128", ""},
      {srv.URL("/big.pac"), big.substr(0, 1 << 20), ""},
      // Whatever the status, the body is the script.
      {srv.URL("/missing.pac"), "PROXY 10.9.9.9:9", ""},
      {srv.URL("/broken.pac"), "PROXY 10.9.9.8:8", ""},
      {srv.URL("/tofile.pac"), "", "Protocol \"file\" not supported"},
      {"ftp://127.0.0.1/proxy.pac", "", R"(unsupported protocol scheme "ftp")"},
      {"127.0.0.1/proxy.pac", "", R"(unsupported protocol scheme "")"},
  };
  expectFetches(kCases);
}

// A PAC file of this machine, as the desktops' settings name one; a file URL that names another
// host would reach a network share and is refused.
TEST(SysProxy, FetchPACReadsALocalFile) {
  testsupport::TempDir dir;
  auto writeFile = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  std::string script = "function FindProxyForURL(u, h) { return \"PROXY 10.0.0.2:8080\"; }";
  std::string big(3 << 20, 'x');
  writeFile(dir.file("my proxy.pac"), script);
  writeFile(dir.file("big.pac"), big);
  ASSERT_EQ(mkfifo(dir.file("fifo.pac").c_str(), 0600), 0);
  std::string escaped = dir.path() + "/my%20proxy.pac";
  const FetchCase kCases[] = {
      {"file://" + escaped, script, ""},
      {"FILE://localhost" + escaped, script, ""},
      {"file://LocalHost" + escaped + "?v=2#top", script, ""},
      {"file:" + escaped, script, ""},
      {"file://" + dir.path() + "/big.pac", big.substr(0, 1 << 20), ""},
      {"file://fileserver" + escaped, "", R"(file URL names another host "fileserver")"},
      {"file://user@localhost" + escaped, "", R"(file URL names another host "user@localhost")"},
      {"file://" + dir.path() + "/fifo.pac", "", "open " + dir.path() + "/fifo.pac: not a regular"},
      {"file://" + dir.path() + "/missing.pac", "", "open " + dir.path() + "/missing.pac: "},
      {"file://" + dir.path(), "", "read " + dir.path() + ": "},
      {"file://localhost", "", "file URL without a local path"},
  };
  expectFetches(kCases);
}

TEST(SysProxy, FetchPACGivesUpOnASilentServer) {
  pacServer srv;
  auto begin = std::chrono::steady_clock::now();
  auto got = fetchPAC(srv.URL("/hang"));
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(srv.Hits("/hang"), 1);
}

// A machine whose settings the test changes between refreshes.
struct Discovery {
  FakeProxySources sources;
  sysProxy state;
  FakeClock clock;
  sysProxyDeps deps{sources, tableResolve, fetchPAC};

  bool refresh() { return state.refresh(clock.now(), deps); }
  void proxy(uint32_t enable, const std::string& server) {
    sources.Set(Hive::CurrentUser, kSettings, "ProxyEnable", enable);
    sources.Set(Hive::CurrentUser, kSettings, "ProxyServer", server);
  }
  void script(const std::string& url) {
    sources.Set(Hive::CurrentUser, kSettings, "AutoConfigURL", url);
    sources.Set(Hive::CurrentUser, kConnections, "DefaultConnectionSettings",
                connectionBlob(0x4, ""));
  }
};

TEST(SysProxy, RefreshAnswersChangedOnlyForNewEndpoints) {
  auto logs = RecordingLog::Install();
  Discovery d;
  d.proxy(1, "http=127.0.0.1:7890;https=127.0.0.1:7890");
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(render(d.state.list()), "127.0.0.1:7890");
  EXPECT_EQ(logs->count(R"(系统代理 127.0.0.1:7890 (hkcu enable=true)"), 1u);

  // Nothing new: not changed and not logged again.
  EXPECT_FALSE(d.refresh());
  EXPECT_EQ(logs->count("系统代理 127.0.0.1:7890"), 1u);

  // A user's settings now readable, with no new endpoint: logged, not changed.
  d.sources.Set(Hive::Users, "S-1-5-21-1-2-3-1001\\" + kSettings, "ProxyEnable", 0u);
  EXPECT_FALSE(d.refresh());
  EXPECT_EQ(logs->count("hku/1001 enable=false"), 1u);

  // The same endpoint named twice more still reads as one.
  d.sources.Set(Hive::Users, "S-1-5-21-1-2-3-1001\\" + kSettings, "ProxyEnable", 1u);
  d.sources.Set(Hive::Users, "S-1-5-21-1-2-3-1001\\" + kSettings, "ProxyServer",
                std::string("127.0.0.5:7890 127.0.0.1:7890"));
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(render(d.state.list()), "127.0.0.1:7890, 127.0.0.5:7890");

  d.proxy(0, "http=127.0.0.1:7890;https=127.0.0.1:7890");
  d.sources.Remove(Hive::Users, "S-1-5-21-1-2-3-1001\\" + kSettings, "ProxyServer");
  EXPECT_TRUE(d.refresh());
  EXPECT_TRUE(d.state.list().empty());
  EXPECT_EQ(logs->count("系统代理未启用或解析为空 (hkcu enable=false"), 1u);
  RecordingLog::Uninstall();
}

TEST(SysProxy, PACFetchedOnChangeAndEveryFiveMinutes) {
  pacServer srv;
  srv.Route("/proxy.pac",
            {200, "return 'PROXY 10.0.0.1:3128; SOCKS5 127.0.0.1:1080; DIRECT';", ""});
  srv.Route("/other.pac", {200, "return 'PROXY 10.0.0.2:8080';", ""});
  Discovery d;
  d.proxy(0, "");
  d.script(srv.URL("/proxy.pac"));
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(render(d.state.list()), "10.0.0.1:3128, 127.0.0.1:1080");
  EXPECT_EQ(srv.Hits("/proxy.pac"), 1);

  d.clock.advance(299s);
  EXPECT_FALSE(d.refresh());
  EXPECT_EQ(srv.Hits("/proxy.pac"), 1);

  // The script changes behind the same address: seen at the next fetch.
  srv.Route("/proxy.pac", {200, "return 'PROXY 10.0.0.3:3128';", ""});
  d.clock.advance(1s);
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(srv.Hits("/proxy.pac"), 2);
  EXPECT_EQ(render(d.state.list()), "10.0.0.3:3128");

  // A new address is fetched at once, together with a manual proxy.
  d.proxy(1, "127.0.0.1:7890");
  d.script(srv.URL("/other.pac"));
  d.clock.advance(2s);
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(srv.Hits("/other.pac"), 1);
  EXPECT_EQ(render(d.state.list()), "10.0.0.2:8080, 127.0.0.1:7890");

  // No script any more: its endpoints go.
  d.sources.Remove(Hive::CurrentUser, kSettings, "AutoConfigURL");
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(render(d.state.list()), "127.0.0.1:7890");
}

TEST(SysProxy, FailedPACFetchIsLoggedAndTriedAgainLater) {
  auto logs = RecordingLog::Install();
  pacServer srv;
  Discovery d;
  // Credentials in the address never reach the log.
  std::string url = srv.URL("/proxy.pac");
  url.insert(url.find("127.0.0.1"), "user:s3cret@");
  srv.Route("/proxy.pac", {0, "", ""});
  d.script(url);
  EXPECT_FALSE(d.refresh());
  EXPECT_TRUE(d.state.list().empty());
  std::string shown = "http://***@127.0.0.1:" + url.substr(url.rfind(':') + 1);
  EXPECT_EQ(logs->count("读取 PAC " + shown + " 失败: Empty reply from server"), 1u);
  EXPECT_EQ(logs->count("s3cret"), 0u);

  // The script appears; it is fetched at the next attempt, not before.
  srv.Route("/proxy.pac", {200, "PROXY 10.0.0.1:3128", ""});
  d.clock.advance(100s);
  EXPECT_FALSE(d.refresh());
  EXPECT_EQ(srv.Hits("/proxy.pac"), 1);
  d.clock.advance(200s);
  EXPECT_TRUE(d.refresh());
  EXPECT_EQ(srv.Hits("/proxy.pac"), 2);
  EXPECT_EQ(render(d.state.list()), "10.0.0.1:3128");

  // A file share on another host is never opened.
  d.script("file://fileserver/share/proxy.pac");
  EXPECT_TRUE(d.refresh());
  EXPECT_TRUE(d.state.list().empty());
  EXPECT_EQ(
      logs->count(
          R"(读取 PAC file://fileserver/share/proxy.pac 失败: file URL names another host "fileserver")"),
      1u);
  RecordingLog::Uninstall();
}

// An engine on fakes with one listed program (pid 200) and one other (pid 300), both holding
// connections on loopback.
struct EngineRig : FakeMachine {
  static constexpr uint32_t kApp = 200;
  static constexpr uint32_t kOther = 300;

  EngineRig() {
    processes.snap = {{100, 1, "zorvnet"}, {kApp, 1, "app.exe"}, {kOther, 1, "other.exe"}};
    processes.paths = {{100, "/opt/zorvnet"}, {kApp, "/opt/app.exe"}, {kOther, "/opt/other.exe"}};
    auto row = [](uint16_t local, uint32_t remote, uint16_t port, uint32_t pid) {
      return proc::ownerRow(proc::kTcpEstablished, ip(127, 0, 0, 1), local, remote, port, pid);
    };
    sockets.owners = {
        row(50001, ip(127, 0, 0, 1), 7890, kApp),    // to the proxy
        row(50002, ip(127, 0, 0, 2), 7890, kApp),    // the proxy's port on another loopback address
        row(50003, ip(127, 0, 0, 1), 5000, kApp),    // another local service
        row(50004, ip(127, 0, 0, 1), 7891, kApp),    // where the proxy may move to
        row(50005, ip(127, 0, 0, 1), 7890, kOther),  // not a listed program
    };
  }

  Options options() {
    Options o;
    o.Apps = {"app.exe"};
    o.Mode = "app";
    o.Dial = heldDial();
    return o;
  }
};

// Moves the clock a refresh period at a time (the environment loop may not have begun to count
// yet) until `seen`; repeated refreshes of unchanged settings do nothing.
template <class Seen>
void waitForRefresh(FakeClock& clock, Seen seen) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!seen() && std::chrono::steady_clock::now() < until) {
    clock.advance(Engine::kEnvPeriod);
    std::this_thread::yield();
  }
}

std::set<uint16_t> portsOf(const std::vector<proc::tcpOwnerRow>& rows, size_t from) {
  std::set<uint16_t> out;
  for (size_t i = from; i < rows.size(); ++i) out.insert(rows[i].localPort);
  return out;
}

TEST(SysProxy, EngineKnowsTheProxyBeforeTheFirstPacket) {
  EngineRig rig;
  rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyEnable", 1u);
  rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyServer", std::string("127.0.0.1:7890"));
  Engine e(rig.deps(nullptr));
  ASSERT_TRUE(e.Start(rig.options()));
  EXPECT_TRUE(e.sysProxyHas(ip(127, 0, 0, 1), 7890));
  EXPECT_FALSE(e.stayLocal(ip(127, 0, 0, 1), 7890));
  EXPECT_TRUE(e.stayLocal(ip(127, 0, 0, 1), 7891));
  e.Stop();
}

TEST(SysProxy, ListedProgramsConnectionToTheProxyGoesToTheRelay) {
  struct Case {
    uint16_t port;
    bool relayed;
  };
  constexpr Case kCases[] = {{7890, true}, {7891, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    EngineRig rig;
    rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyEnable", 1u);
    rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyServer",
                         std::string("127.0.0.1:7890"));
    rig.sockets.owners.push_back(proc::ownerRow(proc::kTcpSynSent, ip(127, 0, 0, 1), 50010,
                                                ip(127, 0, 0, 1), c.port, EngineRig::kApp));
    Engine e(rig.deps(nullptr));
    ASSERT_TRUE(e.Start(rig.options()));
    divert::Address out;
    out.SetOutbound(true);
    out.SetLoopback(true);
    out.SetIfIdx(1);
    rig.platform.diverter.Arrive(divert::Role::Network,
                                 synthetic::tcp(ip(127, 0, 0, 1), 50010, ip(127, 0, 0, 1), c.port),
                                 out);
    auto until = std::chrono::steady_clock::now() + 10s;
    // The SYN waits for its connection's socket event, which never comes, until the clock says so.
    while (rig.platform.diverter.Verdicts().empty() && std::chrono::steady_clock::now() < until) {
      rig.clock.advance(5ms);
      std::this_thread::yield();
    }
    auto sent = rig.platform.diverter.Verdicts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].verdict, divert::Verdict::Reinject);
    uint16_t port = synthetic::get16(sent[0].packet, 22);
    EXPECT_EQ(port, c.relayed ? e.Port() : c.port);
    e.Stop();
  }
}

TEST(SysProxy, ChangeCutsListedConnectionsToFormerEndpointsOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeProxySources&)> change;
    std::string logged;
    std::set<uint16_t> cut;  // local ports of the connections reset
  };
  const Case kCases[] = {
      {"turned off",
       [](FakeProxySources& s) { s.Set(Hive::CurrentUser, kSettings, "ProxyEnable", 0u); },
       "系统代理已关闭，复位旧代理连接 2 条",
       {50001, 50002}},
      {"moved",
       [](FakeProxySources& s) {
         s.Set(Hive::CurrentUser, kSettings, "ProxyServer", std::string("127.0.0.1:7891"));
       },
       "系统代理地址已变，复位旧代理连接 2 条",
       // the new proxy's connection was made before it was one, so it is cut as well
       {50001, 50002, 50004}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto logs = RecordingLog::Install();
    EngineRig rig;
    rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyEnable", 1u);
    rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyServer",
                         std::string("127.0.0.1:7890"));
    Engine e(rig.deps(nullptr));
    ASSERT_TRUE(e.Start(rig.options()));
    // The environment loop does nothing until the clock moves.
    size_t before = rig.sockets.deleted.size();
    c.change(rig.proxySources);
    waitForRefresh(rig.clock, [&] { return logs->count(c.logged) > 0; });
    EXPECT_EQ(logs->count(c.logged), 1u);
    e.Stop();
    EXPECT_EQ(portsOf(rig.sockets.deleted, before), c.cut);
    RecordingLog::Uninstall();
  }
}

TEST(SysProxy, DescriptionChangeAloneResetsNothing) {
  auto logs = RecordingLog::Install();
  EngineRig rig;
  rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyEnable", 1u);
  rig.proxySources.Set(Hive::CurrentUser, kSettings, "ProxyServer", std::string("127.0.0.1:7890"));
  Engine e(rig.deps(nullptr));
  ASSERT_TRUE(e.Start(rig.options()));
  size_t before = rig.sockets.deleted.size();
  rig.proxySources.Set(Hive::Users, "S-1-5-21-1-2-3-1001\\" + kSettings, "ProxyEnable", 0u);
  waitForRefresh(rig.clock, [&] { return logs->count("hku/1001 enable=false") > 0; });
  EXPECT_EQ(logs->count("hku/1001 enable=false"), 1u);
  e.Stop();
  EXPECT_EQ(rig.sockets.deleted.size(), before);
  EXPECT_TRUE(e.sysProxyHas(ip(127, 0, 0, 1), 7890));  // kept after the loop ends
  RecordingLog::Uninstall();
}

}  // namespace
}  // namespace zorv::appproxy

/*
 * Checks how the proxy settings of KDE, GNOME and listed programs' environments become server
 * texts and, in the end, endpoints. The first tests feed fixed texts to the parsers and compare
 * the results as plain text. The later ones use systemDesktopReads: one changes settings with the
 * gsettings tool in a temporary folder, the other starts child processes that carry proxy
 * variables. Scoped helpers undo all this, also when an assertion leaves the test early.
 */
#include "engine/appproxy/desktopproxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/appproxy/sysproxy.h"
#include "engine/common/clock.h"
#include "engine/common/text.h"

namespace zorv::appproxy {
namespace {

// Flattens settings into one comparable line and adds the PAC address only when there is one. An
// empty server still leaves its space after "on" or "off", so expected texts hold "kde/https off
// |".
std::string render(const std::vector<DesktopSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (!out.empty()) out += "|";
    out += fmt::format("{} {} {}", s.label, s.enabled ? "on" : "off", s.server);
    if (!s.pac.empty()) out += " pac=" + s.pac;
  }
  return out;
}

TEST(DesktopProxy, ProxyAddressesLoseSchemeCredentialsAndPath) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "-": none
  };
  constexpr Case kCases[] = {
      {"http://user:pw@127.0.0.1:3128", "127.0.0.1:3128"},
      {"http://user:p/w@x@127.0.0.1:3128/", "127.0.0.1:3128"},
      {"socks5h://[::1]:1080", "[::1]:1080"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {" HTTPS://proxy.lan ", "proxy.lan:443"},
      {"socks5://127.0.0.1", "127.0.0.1:1080"},
      {"http://127.0.0.1/path?q#f", "127.0.0.1:80"},
      {"[::1]", "[::1]:80"},
      {"proxy.lan", "proxy.lan:80"},
      {"::1", "-"},
      {"http://", "-"},
      {"http://user@", "-"},
      {":3128", "-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(proxyAddressServer(c.in).value_or("-"), c.want);
  }
}

TEST(DesktopProxy, KdeProxySettingsByType) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view want;
  };
  const Case kCases[] = {
      {"manual, address form",
       "[General]\nhttpProxy=http://10.0.0.9:1\n[Proxy Settings]\nProxyType=1\n"
       "httpProxy=http://127.0.0.1:3128\nhttpsProxy=\nsocksProxy=socks://127.0.0.1:1080\n",
       "kde/http on 127.0.0.1:3128|kde/https off |kde/socks on 127.0.0.1:1080|kde/auto off "},
      {"manual, host and port apart, keys with options",
       "[Proxy Settings]\n# a comment\nProxyType=1\nhttpProxy[$e]=http://127.0.0.1 8080\n"
       "httpsProxy = http://user:pw@127.0.0.2 8443 \n",
       "kde/http on 127.0.0.1:8080|kde/https on 127.0.0.2:8443|kde/socks off |kde/auto off "},
      {"no proxy keeps the servers off",
       "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1:3128\n",
       "kde/http off 127.0.0.1:3128|kde/https off |kde/socks off |kde/auto off "},
      {"script", "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://127.0.0.1:9/p.pac\n",
       "kde/http off |kde/https off |kde/socks off |kde/auto on  pac=http://127.0.0.1:9/p.pac"},
      {"another group only", "[Proxy Settings Old]\nProxyType=1\nhttpProxy=http://127.0.0.1:3128\n",
       "kde/http off |kde/https off |kde/socks off |kde/auto off "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The group name must match as a whole: neither httpProxy under [General] nor the keys of
    // [Proxy Settings Old] may reach the result.
    EXPECT_EQ(render(kdeSettings(parseKConfigGroup(c.file, "Proxy Settings"))), c.want);
  }
}

TEST(DesktopProxy, GnomeListingByMode) {
  // Shared by all three modes, so only the mode line differs. The host "::1" gets brackets before
  // its port is joined on, and socks port 0 counts as unset: that entry has no server although a
  // host is named.
  constexpr std::string_view kHosts =
      "org.gnome.system.proxy autoconfig-url 'http://127.0.0.1:9/p.pac'\n"
      "org.gnome.system.proxy.http host '127.0.0.1'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host '::1'\n"
      "org.gnome.system.proxy.https port 443\n"
      "org.gnome.system.proxy.socks host 'proxy.lan'\n"
      "org.gnome.system.proxy.socks port 0\n";
  struct Case {
    std::string_view mode;
    std::string_view want;
  };
  // Mode 'manual' turns on the servers and 'auto' the PAC entry; an entry that is off keeps its
  // text.
  constexpr Case kCases[] = {
      {"'manual'",
       "gnome/http on 127.0.0.1:3128|gnome/https on [::1]:443|gnome/socks off |"
       "gnome/auto off  pac=http://127.0.0.1:9/p.pac"},
      {"'none'",
       "gnome/http off 127.0.0.1:3128|gnome/https off [::1]:443|gnome/socks off |"
       "gnome/auto off  pac=http://127.0.0.1:9/p.pac"},
      {"'auto'",
       "gnome/http off 127.0.0.1:3128|gnome/https off [::1]:443|gnome/socks off |"
       "gnome/auto on  pac=http://127.0.0.1:9/p.pac"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::string listing = fmt::format("org.gnome.system.proxy mode {}\n{}", c.mode, kHosts);
    EXPECT_EQ(render(gnomeSettings(parseGSettingsList(listing))), c.want);
  }
}

TEST(DesktopProxy, GVariantStringsAreUnquoted) {
  auto values = parseGSettingsList(
      "s a 'it\\'s'\ns b \"it's\"\ns c 'tab\\there\\u00e9'\ns d ['x', 'y']\ns e 42\n");
  EXPECT_EQ(values["s a"], "it's");
  EXPECT_EQ(values["s b"], "it's");
  EXPECT_EQ(values["s c"], "tab\there\xc3\xa9");
  EXPECT_EQ(values["s d"], "['x', 'y']");
  EXPECT_EQ(values["s e"], "42");
}

TEST(DesktopProxy, EnvironmentProxyVariables) {
  using namespace std::string_literals;
  // The s suffix keeps the full length; a plain literal would end at the first NUL, after
  // PATH=/bin. The first http_proxy wins over the second, the empty all_proxy is dropped, and
  // xhttp_proxy shows that names must match whole.
  std::string block =
      "PATH=/bin\0http_proxy=http://127.0.0.1:3128\0NO_PROXY=x\0all_proxy=\0"
      "HTTPS_PROXY=socks5h://[::1]:1080\0http_proxy=http://10.0.0.1:1\0xhttp_proxy=y\0noequals"s;
  std::string got;
  for (const auto& [name, value] : environProxies(block)) got += name + "=" + value + ";";
  EXPECT_EQ(got, "http_proxy=http://127.0.0.1:3128;HTTPS_PROXY=socks5h://[::1]:1080;");
}

// Sets environment variables for the scope of a test, then puts the former values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Backwards, so that a name set twice ends at its first saved value: after old, v1, v2 the
    // list holds old and v1, and old is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/desktopproxy.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// GNOME's settings as a desktop session writes them (the keyfile backend keeps them in the
// configuration folder), and KDE's file beside them; each change is seen at the next read.
TEST(DesktopProxy, ReadsGnomeAndKdeSettingsOfTheConfigurationFolder) {
  if (run("gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no GSettings schema org.gnome.system.proxy here";
  }
  TempDir config;
  // Declared after the folder and so destroyed first: the variables are back before the folder is
  // removed.
  ScopedEnv env;
  // The gsettings commands below inherit both variables, so they write to the temporary folder and
  // not to the user's own settings.
  env.set("GSETTINGS_BACKEND", "keyfile");
  env.set("XDG_CONFIG_HOME", config.path);
  auto reads = systemDesktopReads();

  EXPECT_EQ(render(desktopSettings(reads, {})),
            "gnome/http off |gnome/https off |gnome/socks off |gnome/auto off ");

  ASSERT_EQ(run("gsettings set org.gnome.system.proxy mode manual && "
                "gsettings set org.gnome.system.proxy.http host 127.0.0.1 && "
                "gsettings set org.gnome.system.proxy.http port 3128 && "
                "gsettings set org.gnome.system.proxy.socks host 127.0.0.2 && "
                "gsettings set org.gnome.system.proxy.socks port 1080"),
            0);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // next read.
  std::ofstream(config.path + "/kioslaverc")
      << "[Proxy Settings]\nProxyType=1\nhttpsProxy=http://127.0.0.3 8443\n";
  EXPECT_EQ(render(desktopSettings(reads, {})),
            "gnome/http on 127.0.0.1:3128|gnome/https off |gnome/socks on 127.0.0.2:1080|"
            "gnome/auto off |kde/http off |kde/https on 127.0.0.3:8443|kde/socks off |"
            "kde/auto off ");

  ASSERT_EQ(run("gsettings set org.gnome.system.proxy mode none"), 0);
  std::filesystem::remove(config.path + "/kioslaverc");
  EXPECT_EQ(render(desktopSettings(reads, {})),
            "gnome/http off 127.0.0.1:3128|gnome/https off |gnome/socks off 127.0.0.2:1080|"
            "gnome/auto off ");
}

// A program of our own, started with `env` as its whole environment; ended with the test.
class Sleeper {
 public:
  explicit Sleeper(std::vector<std::string> env) : env_(std::move(env)) {
    // envp points into the strings' own buffers, so they must already sit in the member.
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    char prog[] = "/bin/sleep";
    char arg[] = "60";
    char* argv[] = {prog, arg, nullptr};
    if (posix_spawn(&pid_, prog, nullptr, nullptr, argv, envp.data()) != 0) {
      pid_ = 0;
      return;
    }
    // posix_spawn returns once the child has run exec, but the kernel says where the new
    // environment lies only a moment later, and until then /proc shows it empty.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A child given no variables would show an empty block for good, so it is not waited for; the
    // deadline bounds the other waits.
    while (!env_.empty() && environment().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Sleeper() {
    // A pid of 0 must not reach kill, which would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  std::string environment() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> env_;
  pid_t pid_ = 0;
};

// Two listed programs name the same proxy, one with a password: one endpoint, and the password
// reaches neither the description nor the log.
TEST(DesktopProxy, ListedProgramsEnvironmentsNameProxyEndpoints) {
  auto logs = proc::RecordingLog::Install();
  std::string password = fmt::format("pw{}x{}", getpid(), std::rand());
  Sleeper a({"PATH=/bin", "all_proxy=socks5h://user:" + password + "@127.0.0.1:1080"});
  Sleeper b({"HTTP_PROXY=http://127.0.0.1:3128", "ALL_PROXY=socks5://127.0.0.1:1080",
             "https_proxy=socks5h://[::1]:1080"});
  Sleeper unlisted({"http_proxy=http://127.0.0.9:9"});
  ASSERT_GT(a.pid(), 0u);
  ASSERT_GT(b.pid(), 0u);

  // A desktop with no settings of its own.
  DesktopReads reads = systemDesktopReads();
  reads.gsettings = nullptr;
  reads.kioslaverc = nullptr;
  DesktopProxySources sources(reads);
  std::vector<uint32_t> listed = {b.pid(), a.pid()};
  // The last lambda reads `listed` by reference at each refresh, so clearing the vector later is
  // enough to drop the programs.
  sysProxyDeps deps{
      sources, resolveIPv4,
      [](const std::string&) -> Result<std::string> { return fail(Error("no PAC expected")); },
      [&] { return listed; }};
  sysProxy state;
  ASSERT_TRUE(state.refresh(systemClock().now(), deps));
  std::string eps;
  for (const auto& e : state.list()) eps += e.text() + " ";
  EXPECT_EQ(eps, "127.0.0.1:1080 127.0.0.1:3128 ");
  // Entries come in byte order of their names, capitals first, although b stands before a in
  // `listed`.
  EXPECT_EQ(state.lastRaw(),
            "env/ALL_PROXY enable=true server=\"127.0.0.1:1080\"; "
            "env/HTTP_PROXY enable=true server=\"127.0.0.1:3128\"; "
            "env/all_proxy enable=true server=\"127.0.0.1:1080\"; "
            "env/https_proxy enable=true server=\"[::1]:1080\"");
  EXPECT_EQ(logs->count(password), 0u);
  // The IPv6 proxy gives no endpoint; it is logged once, not at every refresh.
  EXPECT_FALSE(state.refresh(systemClock().now(), deps));
  EXPECT_EQ(logs->count(R"(系统代理地址解析失败: "[::1]:1080")"), 1u);

  // The programs end: the endpoints go with them.
  listed.clear();
  EXPECT_TRUE(state.refresh(systemClock().now(), deps));
  EXPECT_TRUE(state.list().empty());
}

}  // namespace
}  // namespace zorv::appproxy

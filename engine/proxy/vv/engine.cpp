#include "engine/proxy/vv/engine.h"

#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/pkg/core/dial.h"
#include "engine/proxy/vv/configbuilder.h"
#include "engine/proxy/vv/configmgr.h"

namespace zorv::vv {
namespace {

struct Source {
  std::mutex mu;
  BaseConfigSource get;
};

Source& source() {
  static Source s;
  return s;
}

std::string baseConfig() {
  BaseConfigSource get;
  {
    std::lock_guard lock(source().mu);
    get = source().get;
  }
  if (get) return get();
  InitConfigMgr();
  return GetConfigMgr().GetConfig();
}

// The core's loaded document for `base` with `up` chained behind it. Every connection of the
// mainland road asks for one, and a node list holds few nodes: each is built and parsed once,
// and a refused node is logged once, with the reason, when first met.
Result<std::shared_ptr<const core::Config>> chainedConfig(const std::string& base,
                                                          const std::optional<ChainUpstream>& up) {
  using Loaded = Result<std::shared_ptr<const core::Config>>;
  struct Entry {
    std::string base;
    std::optional<ChainUpstream> up;
    Loaded loaded;
  };
  // Most connections ask for the same node as the one before on their thread.
  thread_local std::optional<Entry> last;
  if (last && last->base == base && last->up == up) return last->loaded;
  static std::mutex mu;
  static std::vector<Entry> cache;
  {
    std::lock_guard lock(mu);
    for (const auto& e : cache) {
      if (e.base == base && e.up == up) {
        last = e;
        return e.loaded;
      }
    }
  }
  Loaded loaded;
  if (auto cfg = LoadChainedConfig(base, up)) {
    loaded = std::make_shared<const core::Config>(std::move(*cfg));
  } else {
    loaded = fail(cfg.error());
  }
  std::lock_guard lock(mu);
  for (const auto& e : cache) {
    if (e.base == base && e.up == up) return e.loaded;
  }
  // Error texts name settings and tags, never a password or a user id.
  if (!loaded) log::Warnf("[zorv] node refused: {}", loaded.error().text());
  // A node list that changed leaves its old nodes behind; a bound keeps them from piling up.
  constexpr size_t kMaxNodes = 256;
  if (cache.size() >= kMaxNodes) cache.clear();
  cache.push_back({base, up, loaded});
  last = cache.back();
  return loaded;
}

}  // namespace

void SetBaseConfigSource(BaseConfigSource s) {
  std::lock_guard lock(source().mu);
  source().get = std::move(s);
}

std::string Engine::String() const { return fmt::format("zorv({})", proxyKey_); }

boost::asio::awaitable<Result<std::unique_ptr<proxy::Conn>>> Engine::Dial(
    std::string_view network, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) co_return fail(wrapf(hp.error(), "zorv: invalid address {}", address));
  auto port = parseDecimal(hp->second);
  if (!port) co_return fail(wrapf(port.error(), "zorv: invalid port {}", hp->second));
  // The core's destinations carry a 16-bit port; anything else cannot be dialled.
  if (*port < 0 || *port > 65535) {
    co_return fail(wrapf(Error("value out of range"), "zorv: invalid port {}", hp->second));
  }
  std::string n = toLower(network);
  auto net = n == "udp" || n == "udp4" || n == "udp6" ? core::Network::UDP : core::Network::TCP;
  core::Destination dest{hp->first, static_cast<uint16_t>(*port)};
  Result<std::unique_ptr<proxy::Conn>> c;
  if (prepared_ && net == core::Network::TCP) {
    auto p = std::move(*prepared_);
    prepared_.reset();
    c = co_await core::FinishStream(p, dest);
  } else {
    c = co_await core::Dial(*instance_, net, dest);
  }
  if (!c) {
    instance_->Close();
    co_return fail(wrapf(c.error(), "zorv dial {}", address));
  }
  auto inst = instance_;
  co_return std::make_unique<engineConn>(std::move(*c), [inst] { inst->Close(); });
}

boost::asio::awaitable<bool> Engine::Prepare() {
  auto p = co_await core::PrepareStream(*instance_);
  if (!p || !*p) co_return false;
  prepared_ = std::move(**p);
  co_return true;
}

void engineConn::close() {
  conn_->close();
  if (!instanceClosed_.exchange(true) && closeInstance_) closeInstance_();
}

Result<std::unique_ptr<Engine>> newEngine(const config::ProxyConfig* upstream) {
  std::string base = baseConfig();
  if (base.empty()) return fail(Error("no vv base config available"));
  std::optional<ChainUpstream> up;
  if (upstream) {
    up = ChainUpstream{upstream->Addr, upstream->UserName, upstream->Password, upstream->Protocol};
  }
  auto cfg = chainedConfig(base, up);
  if (!cfg) return fail(cfg.error());
  auto inst = core::Instance::New(*cfg);
  if (!inst) return fail(wrap(inst.error(), "create vv instance"));
  std::shared_ptr<core::Instance> shared = std::move(*inst);
  if (auto st = shared->Start(); !st) return fail(wrap(st.error(), "start vv instance"));
  log::Debugf("[zorv] engine started");
  return std::make_unique<Engine>(std::move(shared));
}

void InstallCoreEngine() {
  core::RegisterLogHandler(core::DiscardLogHandler());
  proxy::SetEngineFactory(
      [](const config::ProxyConfig* upstream) -> Result<std::unique_ptr<proxy::Dialer>> {
        auto e = newEngine(upstream);
        if (!e) return fail(e.error());
        return std::unique_ptr<proxy::Dialer>(std::move(*e));
      });
}

}  // namespace zorv::vv

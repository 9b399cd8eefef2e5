/*
 * Brings the WinDivert driver's Windows service to the running state, takes it down again, and
 * words the errors shown to the user. prepareDriver and stopDriver both open the service manager,
 * then the service, and decide by the queried state; a service caught in stopping goes to
 * forceUnloadDriver. System access runs through the DriverSystem passed in, clock and sleep
 * included, so the waits depend on no real time of their own. The path functions reduce a
 * registered driver path to one spelling, so that it is rewritten only when it differs.
 */
#include "engine/appproxy/driverservice.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/appproxy/divert/binding.h"
#include "engine/appproxy/divert/nfqueue.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {
namespace {

using divert::systemCode;

// At this interval the limit allows about fifty queries.
constexpr auto kStablePoll = std::chrono::milliseconds(200);
constexpr auto kStableLimit = std::chrono::seconds(10);

// Closes the service first, then the manager, on every way out.
struct Handles {
  // Held by reference, so the service control must outlive this guard. A handle of 0 counts as not
  // opened and is not closed.
  ServiceControl& scm;
  ServiceHandle manager = 0;
  ServiceHandle service = 0;
  ~Handles() {
    if (service != 0) scm.Close(service);
    if (manager != 0) scm.Close(manager);
  }
};

// Polls until the service leaves its pending states. Running out of time is not an error: the last
// state, still pending, is returned, so the caller must compare it with the one it needs.
Result<uint32_t> waitDriverStable(DriverSystem& sys, ServiceHandle service,
                                  std::chrono::milliseconds limit) {
  auto state = sys.scm.QueryState(service);
  if (!state) return state;
  auto pending = [](uint32_t s) { return s == kServiceStartPending || s == kServiceStopPending; };
  if (!pending(*state)) return state;
  log::Infof("[appproxy] WinDivert 驱动{}，等待结束", serviceStateText(*state));
  auto until = sys.clock.now() + limit;
  while (pending(*state) && sys.clock.now() < until) {
    sys.sleep(kStablePoll);
    state = sys.scm.QueryState(service);
    if (!state) return state;
  }
  return state;
}

Status pointDriverBinary(DriverSystem& sys, ServiceHandle service, const std::string& wanted,
                         const std::string& current) {
  if (driverPathMatch(current, wanted)) return {};
  // The prefix makes it an NT path, the form a driver's image path takes, so `wanted` must come
  // without it.
  if (auto ok = sys.scm.SetImagePath(service, "\\??\\" + wanted); !ok) return ok;
  log::Infof("[appproxy] WinDivert 驱动路径已改为 {}", wanted);
  return {};
}

Error stuck(uint32_t state) {
  return errorf("WinDivert 驱动仍在{}，卸载没有完成。请关闭占用该驱动的程序或重启后再试",
                serviceStateText(state));
}

}  // namespace

std::string serviceStateText(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "已停止";
    case kServiceStartPending:
      return "正在启动";
    case kServiceStopPending:
      return "正在停止";
    case kServiceRunning:
      return "正在运行";
    default:
      return fmt::format("状态 {}", state);
  }
}

// Success means that the driver runs or that its service does not exist. A running driver is left
// untouched, even if its registered path differs from `driverPath`; the configuration is changed
// only while the service is stopped.
Status prepareDriver(DriverSystem& sys, const std::string& driverPath) {
  Handles h{sys.scm};
  auto manager = sys.scm.OpenManager();
  if (!manager) return fail(wrap(manager.error(), "打开服务管理器失败"));
  h.manager = *manager;
  auto service = sys.scm.OpenService(h.manager, kDriverService, kPrepareAccess);
  if (!service) {
    // WinDivert registers the service itself when it is first opened, so there is nothing to
    // prepare.
    if (systemCode(service.error()) == kErrServiceDoesNotExist) return {};
    return fail(wrap(service.error(), "打开 WinDivert 服务失败"));
  }
  h.service = *service;

  auto state = sys.scm.QueryState(h.service);
  if (!state) return fail(wrap(state.error(), "查询 WinDivert 驱动状态失败"));
  if (*state == kServiceRunning) return {};
  if (*state == kServiceStopPending) {
    log::Infof("[appproxy] WinDivert 驱动正在停止，直接卸载");
    if (auto ok = forceUnloadDriver(sys); !ok) {
      return fail(wrap(ok.error(), "强制卸载 WinDivert 驱动失败"));
    }
    // The unload changes the driver behind the service manager's back, so the state read before it
    // no longer counts.
    state = sys.scm.QueryState(h.service);
    if (!state) return fail(wrap(state.error(), "查询 WinDivert 驱动状态失败"));
  }
  if (*state == kServiceRunning) return {};
  if (*state != kServiceStopped) return fail(stuck(*state));

  auto cfg = sys.registry.ReadConfig();
  if (!cfg) return fail(wrap(cfg.error(), "读取 WinDivert 驱动配置失败"));
  // Windows refuses to start a disabled service, so this has to come before Start.
  if (cfg->startType == kStartDisabled) {
    if (auto ok = sys.scm.SetStartType(h.service, kStartDemand); !ok) {
      return fail(wrap(ok.error(), "恢复 WinDivert 手动启动失败"));
    }
    log::Infof("[appproxy] WinDivert 启动类型是禁用，已改回手动启动");
  }
  // A failure here is only logged; the start below then uses the path already registered.
  if (auto ok = pointDriverBinary(sys, h.service, driverPath, cfg->imagePath); !ok) {
    log::Warnf("[appproxy] 更新 WinDivert 驱动路径失败: {}", ok.error());
  }
  // Another program may start the driver between the query and this call, which serves just as
  // well.
  if (auto ok = sys.scm.Start(h.service);
      !ok && systemCode(ok.error()) != kErrServiceAlreadyRunning) {
    return fail(wrap(ok.error(), "启动 WinDivert 驱动失败"));
  }
  state = waitDriverStable(sys, h.service, kStableLimit);
  if (!state) return fail(wrap(state.error(), "查询 WinDivert 驱动状态失败"));
  // A wait that ran out of time ends up here too, with the state still pending.
  if (*state != kServiceRunning) {
    return fail(errorf("WinDivert 驱动没有进入运行状态（当前{}）", serviceStateText(*state)));
  }
  log::Infof("[appproxy] 已重新启动 WinDivert 驱动");
  return {};
}

// Failures are logged and not returned, so a caller cannot learn from this whether the driver is
// gone.
void stopDriver(DriverSystem& sys) {
  Handles h{sys.scm};
  auto failed = [](const Error& err) {
    log::Errorf("[appproxy] 停止 WinDivert 驱动失败: {}", err);
  };
  auto manager = sys.scm.OpenManager();
  if (!manager) return failed(manager.error());
  h.manager = *manager;
  auto service = sys.scm.OpenService(h.manager, kDriverService, kStopAccess);
  if (!service) {
    if (systemCode(service.error()) != kErrServiceDoesNotExist) failed(service.error());
    return;
  }
  h.service = *service;
  auto state = sys.scm.QueryState(h.service);
  if (!state) return failed(state.error());
  // A service already stopping accepts no further stop request, so it goes straight to the forced
  // unload.
  if (*state != kServiceStopped && *state != kServiceStopPending) {
    auto after = sys.scm.SendStop(h.service);
    if (after) {
      state = after;
    } else if (systemCode(after.error()) != kErrServiceNotActive) {
      return failed(after.error());
    }
  }
  if (*state == kServiceStopped) {
    log::Debugf("[appproxy] WinDivert 驱动已停止");
    return;
  }
  if (auto ok = forceUnloadDriver(sys); !ok) {
    log::Errorf("[appproxy] 强制卸载 WinDivert 驱动失败: {}", ok.error());
    return;
  }
  state = sys.scm.QueryState(h.service);
  if (!state || *state != kServiceStopped) {
    log::Warnf("[appproxy] WinDivert 驱动仍在停止");
    return;
  }
  log::Debugf("[appproxy] WinDivert 驱动已卸载");
}

Status forceUnloadDriver(DriverSystem& sys) {
  // Windows lets only a holder of the load-driver privilege unload one, so it is enabled first.
  if (auto ok = sys.privileges.EnableLoadDriver(); !ok) return ok;
  auto status = sys.privileges.UnloadDriver(kDriverRegistryKey);
  if (!status) return fail(status.error());
  // A name that is not found means that no such driver is loaded, which is the result wanted.
  if (*status == 0 || *status == kStatusObjectNameNotFound) return {};
  return fail(errorf("NTSTATUS 0x{:X}", *status));
}

Status checkDriverFiles(const std::string& folder,
                        const std::function<bool(const std::string&)>& exists) {
  // The library first: without it nothing of the driver can be used.
  if (!exists(folder + "\\WinDivert.dll") || !exists(folder + "\\WinDivert64.sys")) {
    return fail(Error("请把 WinDivert.dll 和 WinDivert64.sys 放在程序同一目录"));
  }
  return {};
}

Error openErr(const Error& err) {
  // The three known codes get a fixed text and lose the original error; the others keep it,
  // wrapped.
  switch (systemCode(err)) {
    case divert::kErrAccessDenied:
      return Error("打开 WinDivert 失败：需要管理员权限");
    case divert::kErrFileNotFound:
      return Error("打开 WinDivert 失败：找不到 WinDivert.dll 或 WinDivert64.sys");
    case divert::kErrNoSuchDevice:
      return Error(
          "打开 WinDivert "
          "失败：驱动设备不存在。服务卡在停止中，请关闭占用该驱动的程序或重启后再试");
    default:
      return wrap(err, "打开 WinDivert 失败");
  }
}

Error queueOpenErr(const Error& err) {
  return wrap(err, is(err, divert::ErrRules) ? "添加拦截规则失败" : "打开 netfilter 队列失败");
}

std::string cleanDriverPath(std::string_view text) {
  std::string unified(trimSpace(text));
  std::string_view s = unified;
  // Done before slashes are unified, so a prefix is recognised only when written with backslashes.
  if (s.starts_with("\\??\\")) s.remove_prefix(4);
  if (s.starts_with("\\\\?\\")) s.remove_prefix(4);
  std::string path(s);
  std::ranges::replace(path, '/', '\\');
  std::string_view rest = path;
  std::string_view volume;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    volume = rest.substr(0, 2);
  } else if (rest.starts_with("\\\\")) {
    // A share keeps its "\\server\share" head.
    size_t server = rest.find('\\', 2);
    size_t share = server == std::string_view::npos ? server : rest.find('\\', server + 1);
    volume = rest.substr(0, share);
  }
  rest.remove_prefix(volume.size());
  // A share head counts as rooted even with nothing after it, while a drive needs a backslash: C:x
  // stays relative to the drive.
  bool rooted = rest.starts_with('\\') || (!volume.empty() && volume[1] != ':');
  // The parts are views into `path`, which must stay unchanged until they are joined.
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At a root it is dropped, and in a relative path with
      // nothing left to remove it is kept, so ..\..\a stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::vector<std::string_view> pieces;
  pieces.push_back(volume);
  if (rooted) pieces.push_back("\\");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) pieces.push_back("\\");
    pieces.push_back(parts[i]);
  }
  std::string out = fmt::format("{}", fmt::join(pieces, ""));
  return out.empty() ? std::string(".") : out;
}

// Case is ignored, as Windows does for file names by default.
bool driverPathMatch(std::string_view a, std::string_view b) {
  return toLower(cleanDriverPath(a)) == toLower(cleanDriverPath(b));
}

}  // namespace zorv::appproxy

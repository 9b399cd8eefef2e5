/*
 * Wraps a diverter so that its socket-events capture also keeps the kernel's socket hooks
 * attached. Opening that capture attaches the hooks and hands their record to the socket tables;
 * closing or destroying it takes the record back. Everything else passes straight to the wrapped
 * diverter and capture. Failing to attach is not an error for the caller: the plain capture is
 * returned and owners are looked up in /proc.
 */
#include "engine/appproxy/sockhooks/socketevents.h"

#include "engine/appproxy/proc/sockdiag_linux.h"
#include "engine/appproxy/sockhooks/sockhooks.h"
#include "engine/log/logger.h"

namespace zorv::appproxy::sockhooks {
namespace {

// The inner capture, and the hooks until it closes.
class hookedCapture final : public divert::Capture {
 public:
  hookedCapture(std::unique_ptr<divert::Capture> inner, std::shared_ptr<proc::SocketOwners> owners)
      : inner_(std::move(inner)), owners_(std::move(owners)) {}
  ~hookedCapture() override { letGo(); }

  Result<size_t> Recv(std::span<uint8_t> buf, divert::Address& addr) override {
    return inner_->Recv(buf, addr);
  }
  Result<std::optional<size_t>> RecvFor(std::span<uint8_t> buf, divert::Address& addr,
                                        std::chrono::milliseconds wait) override {
    return inner_->RecvFor(buf, addr, wait);
  }
  Status Reinject(std::span<const uint8_t> packet, const divert::Address& addr) override {
    return inner_->Reinject(packet, addr);
  }
  Status Accept(std::span<const uint8_t> packet, const divert::Address& addr) override {
    return inner_->Accept(packet, addr);
  }
  Status Pass(std::span<const uint8_t> packet, const divert::Address& addr) override {
    return inner_->Pass(packet, addr);
  }
  Status Redirect(std::span<const uint8_t> packet, const divert::Address& addr) override {
    return inner_->Redirect(packet, addr);
  }
  void Drop(const divert::Address& addr) override { inner_->Drop(addr); }
  void Carry(std::span<const uint8_t> packet, const divert::Address& addr) override {
    inner_->Carry(packet, addr);
  }
  Status Inject(std::span<const uint8_t> packet, const divert::Address& addr) override {
    return inner_->Inject(packet, addr);
  }
  void Shutdown() override { inner_->Shutdown(); }
  void Release() override { inner_->Release(); }
  // The inner capture is closed first, while the hooks' record is still in place. The destructor
  // calls `letGo` too, for a capture dropped without being closed.
  void Close() override {
    inner_->Close();
    letGo();
  }

 private:
  // The tables stop reading the record first; a lookup still reading keeps the hooks until it
  // is done, and the last one out detaches them.
  void letGo() {
    // Makes a second call do nothing: after Close, the destructor must not clear a record that a
    // later Open has handed to the tables in the meantime.
    if (!owners_) return;
    proc::UseSocketOwners(nullptr);
    owners_.reset();
  }

  std::unique_ptr<divert::Capture> inner_;
  std::shared_ptr<proc::SocketOwners> owners_;
};

class hookedDiverter final : public divert::Diverter {
 public:
  hookedDiverter(std::unique_ptr<divert::Diverter> inner, AttachFunc attach)
      : inner_(std::move(inner)), attach_(std::move(attach)) {}

  Result<std::unique_ptr<divert::Capture>> Open(divert::Role role) override {
    auto c = inner_->Open(role);
    // A failed open and the captures of other roles go back as they are, so the hooks are attached
    // only once the inner capture exists.
    if (!c || role != divert::Role::SocketEvents) return c;
    auto hooks = attach_();
    if (!hooks) {
      log::Warnf("[appproxy] 内核钩子不可用，套接字归属改为在 /proc 中查找: {}", hooks.error());
      return c;
    }
    // The tables get a shared reference of their own; the capture takes over this one below, once
    // the log lines have read the rest of `hooks`.
    proc::UseSocketOwners(hooks->owners);
    // An empty text means that datagram senders are recorded too. Otherwise the hooks stay in use,
    // but a connected UDP socket handed to another process still counts as belonging to the one
    // that last connected or bound it.
    if (hooks->sendersRefused.empty()) {
      log::Infof(
          "[appproxy] 套接字归属由内核钩子记录 (eBPF，挂在 cgroup {}；UDP 数据报归发送它的进程)",
          hooks->where);
    } else {
      log::Warnf(
          "[appproxy] 套接字归属由内核钩子记录 (eBPF，挂在 cgroup {})，但内核不允许记录 UDP "
          "发送进程，已连接的 UDP 套接字归最后连接或绑定它的进程: {}",
          hooks->where, hooks->sendersRefused);
    }
    return std::unique_ptr<divert::Capture>(
        std::make_unique<hookedCapture>(std::move(*c), std::move(hooks->owners)));
  }
  bool SocketEvents() const override { return inner_->SocketEvents(); }
  bool SeparateUDP() const override { return inner_->SeparateUDP(); }
  bool KernelRedirect() const override { return inner_->KernelRedirect(); }
  void SetRelayPort(uint16_t port) override { inner_->SetRelayPort(port); }
  Status ForgetDecisions() override { return inner_->ForgetDecisions(); }

 private:
  std::unique_ptr<divert::Diverter> inner_;
  AttachFunc attach_;
};

}  // namespace

// Gives the hooks as a shared owner record, so they detach when its last holder lets go. Only a
// failed attach is an error.
Result<Attached> AttachSystem() {
  auto h = Hooks::Attach();
  if (!h) return fail(h.error());
  std::string where = (*h)->Cgroup();
  // A refused sender recorder is passed on as text instead of failing the whole attach, since the
  // cgroup hooks work without it.
  std::string refused;
  if (auto ok = (*h)->RecordSenders(); !ok) refused = ok.error().text();
  return Attached{std::shared_ptr<proc::SocketOwners>(std::move(*h)), std::move(where),
                  std::move(refused)};
}

// Takes over `inner`; `attach` is not run here but at each successful open of the socket-events
// capture, so reopening attaches afresh.
std::unique_ptr<divert::Diverter> WithSocketHooks(std::unique_ptr<divert::Diverter> inner,
                                                  AttachFunc attach) {
  return std::make_unique<hookedDiverter>(std::move(inner), std::move(attach));
}

}  // namespace zorv::appproxy::sockhooks

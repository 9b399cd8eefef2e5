/*
 * Builds a tree of cancellation scopes in which cancelling one scope cancels everything created
 * under it. A parent holds only weak references to its children, while a child copies the sooner
 * of the two deadlines when it is created. Cancelling records the reason and writes to an eventfd,
 * which wakes pollers. No timer runs for a deadline, so waiters need both the fd and the timeout
 * from pollTimeoutMs.
 */
#include "engine/proxy/vv/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace zorv::vv {

Context::Context(std::optional<time_point> deadline)
    : deadline_(deadline), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Context::~Context() {
  if (fd_ >= 0) ::close(fd_);
}

Context::Ptr Context::background() { return Ptr(new Context(std::nullopt)); }

Context::Ptr Context::withCancel(const Ptr& parent) {
  return withDeadline(parent, time_point::max());
}

Context::Ptr Context::withDeadline(const Ptr& parent, time_point deadline) {
  std::optional<time_point> d;
  if (deadline != time_point::max()) d = deadline;
  if (parent->deadline_ && (!d || *parent->deadline_ < *d)) d = parent->deadline_;
  Ptr child(new Context(d));
  std::lock_guard lock(parent->mu_);
  // A parent cancelled earlier has already handed out its child list, so the new child must be
  // cancelled here or it would never hear of it.
  if (parent->why_ != nullptr) {
    child->cancelWith(*parent->why_);
    return child;
  }
  std::erase_if(parent->children_, [](const auto& w) { return w.expired(); });
  parent->children_.push_back(child);
  return child;
}

Context::Ptr Context::withTimeout(const Ptr& parent, std::chrono::milliseconds d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

void Context::cancel() { cancelWith(ErrCanceled); }

void Context::cancelWith(const ErrorId& why) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    if (why_ != nullptr) return;
    why_ = &why;
    // Taken out under the lock but cancelled after it is released, so no parent's lock is held
    // while its children are cancelled.
    children.swap(children_);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  for (auto& w : children) {
    if (auto c = w.lock()) c->cancelWith(why);
  }
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  {
    std::lock_guard lock(mu_);
    if (why_ != nullptr) return Error(*why_);
  }
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return Error(ErrDeadlineExceeded);
  }
  return std::nullopt;
}

int Context::pollTimeoutMs(std::optional<time_point> limit) const {
  std::optional<time_point> until = deadline_;
  if (limit && (!until || *limit < *until)) until = limit;
  if (!until) return -1;
  // Rounds up, so 0.4 ms left becomes 1; rounding down to 0 would make callers give up or spin
  // early.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

bool Context::waitUntil(time_point until) const {
  while (!done()) {
    int ms = pollTimeoutMs(until);
    if (ms == 0) break;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
  }
  return done();
}

}  // namespace zorv::vv

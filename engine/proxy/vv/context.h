#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/error.h"

namespace zorv::vv {

inline constexpr ErrorId ErrCanceled{"context canceled"};
inline constexpr ErrorId ErrDeadlineExceeded{"context deadline exceeded"};

// A cancellation scope for blocking control-plane work: cancelled by hand, by its parent or by
// its deadline. Waits on sockets poll its fd too, so a cancel wakes them at once.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using time_point = std::chrono::steady_clock::time_point;

  static Ptr background();
  static Ptr withCancel(const Ptr& parent);
  static Ptr withDeadline(const Ptr& parent, time_point deadline);
  static Ptr withTimeout(const Ptr& parent, std::chrono::milliseconds d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  // Cancelled, or past its deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> err() const;
  std::optional<time_point> deadline() const { return deadline_; }
  // Readable once the context is cancelled (not when only its deadline passes).
  int fd() const { return fd_; }
  // Milliseconds until the deadline or `limit`, whichever is sooner, for poll(); never negative.
  int pollTimeoutMs(std::optional<time_point> limit = std::nullopt) const;
  // Blocks until the context is done or `until` passes; answers done().
  bool waitUntil(time_point until) const;

 private:
  Context(std::optional<time_point> deadline);
  void cancelWith(const ErrorId& why);

  std::optional<time_point> deadline_;
  int fd_ = -1;
  mutable std::mutex mu_;
  const ErrorId* why_ = nullptr;
  std::vector<std::weak_ptr<Context>> children_;
};

using Ctx = Context::Ptr;

}  // namespace zorv::vv

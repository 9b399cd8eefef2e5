#pragma once

#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "shell/src/ui/host.h"

namespace shell::ui {

// Runs `fn` on the UI thread and waits for it. Answers its result (true for a void `fn`), or
// nothing (false) when the loop did not take or dropped the work. On the UI thread itself it
// runs at once, since waiting there would never end.
template <class F>
auto call_on_ui(Host& host, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    if (host.is_ui_thread()) {
      fn();
      return true;
    }
    auto task = std::make_shared<std::packaged_task<void()>>(std::forward<F>(fn));
    auto done = task->get_future();
    // Only the posted work owns the task: work the loop drops breaks the promise and wakes us.
    if (!host.post([task = std::move(task)] { (*task)(); })) return false;
    try {
      done.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  } else {
    if (host.is_ui_thread()) return std::optional<R>(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    if (!host.post([task = std::move(task)] { (*task)(); })) return std::optional<R>();
    try {
      return std::optional<R>(result.get());
    } catch (const std::future_error&) {
      return std::optional<R>();
    }
  }
}

}  // namespace shell::ui

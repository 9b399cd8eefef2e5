#include "shell/src/window/app.h"

#include <unistd.h>

namespace shell {

App::App(ui::Host& h, AppContext c, std::vector<std::string> args)
    : host(h),
      context(std::move(c)),
      argv(std::move(args)),
      pid(static_cast<long>(::getpid())),
      pool_(std::make_unique<BlockingPool>()) {}

App::~App() {
  pool_.reset();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  stopping_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void App::spawn(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  threads_.emplace_back(std::move(fn));
}

bool App::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(threads_mu_);
  return !stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

}  // namespace shell

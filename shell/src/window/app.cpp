#include "shell/src/window/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shell/src/window/startup.h"

namespace shell {

void stop_fatally(std::string_view message) {
  // Destructors would wait for the very threads and loop that failed us.
  std::_Exit(fatal(message));
}

App::App(ui::Host& h, AppContext c, std::vector<std::string> args)
    : host(h),
      context(std::move(c)),
      argv(std::move(args)),
      pid(static_cast<long>(::getpid())),
      pool_(std::make_unique<BlockingPool>()) {}

App::~App() {
  {
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // First the native host: its reader threads update the tray and the pages of this App, and
  // the requests it answers now let the pool and the threads below end at once.
  if (native) native->shut_down(/*stop_child=*/false);
  pool_.reset();
  std::vector<Spawned> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
  native.reset();
}

void App::spawn(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  std::erase_if(threads_, [](Spawned& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = start_thread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
  } catch (const std::system_error& e) {
    fatal_stop(std::string("failed to spawn thread: ") + e.what());
    return;
  }
  threads_.push_back({std::move(thread), std::move(done)});
}

std::size_t App::held_threads() {
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

bool App::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mu_);
  return stop_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

void App::set_log_file(std::filesystem::path path) {
  std::lock_guard lock(log_mu_);
  log_file_ = std::move(path);
}

void App::log(std::string_view line) {
  std::lock_guard lock(log_mu_);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  if (log_file_.empty()) return;
  const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace shell

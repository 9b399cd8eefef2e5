/*
 * Keeps byte totals for two directions and turns them into rates. The first counted bytes start
 * the sampler; from then on the ticker calls sample, which publishes how much each total grew
 * since the previous tick, and Get reads the atomics without a lock. The process-wide counter sits
 * behind an atomic pointer, so a test can swap it while other threads still count into the one
 * they hold.
 */
#include "engine/pkg/traffic/stats.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace zorv::traffic {
namespace {

class SecondTicker : public Ticker {
 public:
  void start(std::function<void()> sample) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back([sample = std::move(sample)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        // Counts on from the previous deadline, not from when sample returned, so its run time
        // doesn't add up to a drift.
        next += std::chrono::seconds(1);
        std::unique_lock lk(m);
        // The predicate is never true, so wait_until answers false on timeout and on stop alike;
        // stop_requested tells them apart.
        if (cv.wait_until(lk, stop, next, [] { return false; }) || stop.stop_requested()) return;
        sample();
      }
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

struct GlobalCounters {
  std::mutex mu;
  std::atomic<Counter*> current{nullptr};
  // Replaced counters stay alive: their samplers may still hold them.
  std::vector<std::unique_ptr<Counter>> all;
};

GlobalCounters& globals() {
  static auto* g = [] {
    auto* g = new GlobalCounters;
    g->all.push_back(std::make_unique<Counter>());
    g->current = g->all.back().get();
    return g;
  }();
  return *g;
}

}  // namespace

Ticker& secondTicker() {
  // Never destroyed: the sampler thread runs for the life of the process.
  static auto* t = new SecondTicker;
  return *t;
}

void ManualTicker::start(std::function<void()> sample) {
  std::lock_guard lock(mu_);
  sample_ = std::move(sample);
}

bool ManualTicker::started() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(sample_);
}

void ManualTicker::tick() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // Copied out and called without the lock, so a sample function that calls back into this
    // ticker doesn't deadlock.
    f = sample_;
  }
  if (f) f();
}

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json{{"download_bytes_total", s.DownloadBytesTotal},
                             {"upload_bytes_total", s.UploadBytesTotal},
                             {"download_bytes_per_second", s.DownloadBytesPerSecond},
                             {"upload_bytes_per_second", s.UploadBytesPerSecond}};
}

void Counter::AddUpload(int64_t n) {
  // A negative count would become a huge number in the cast below.
  if (n <= 0) return;
  // Must come before the add: the baseline is then taken without these bytes. With 1000 added
  // first, the baseline would be 1000 and the first tick's rate 0.
  ensureSampler();
  uploadTotal_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

void Counter::AddDownload(int64_t n) {
  if (n <= 0) return;
  ensureSampler();
  downloadTotal_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// Threads that add at the same moment wait until one of them has stored the baseline and started
// the ticker. The callback holds `this`, so the counter has to outlive the ticker's calls.
void Counter::ensureSampler() {
  std::call_once(sampleOnce_, [this] {
    lastUpload_ = uploadTotal_.load();
    lastDownload_ = downloadTotal_.load();
    ticker_.start([this] { sample(); });
  });
}

void Counter::sample() {
  uint64_t up = uploadTotal_.load();
  uint64_t down = downloadTotal_.load();
  uploadRate_.store(up - lastUpload_);
  downloadRate_.store(down - lastDownload_);
  lastUpload_ = up;
  lastDownload_ = down;
}

// The four values are loaded one by one, so a tick in between can pair an older total with a newer
// rate.
Stats Counter::Get() const {
  return Stats{.DownloadBytesTotal = downloadTotal_.load(),
               .UploadBytesTotal = uploadTotal_.load(),
               .DownloadBytesPerSecond = downloadRate_.load(),
               .UploadBytesPerSecond = uploadRate_.load()};
}

Counter& globalCounter() { return *globals().current.load(); }

void resetGlobalCounterForTest(Ticker& ticker) {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  g.all.push_back(std::make_unique<Counter>(ticker));
  g.current = g.all.back().get();
}

Stats Snapshot() { return globalCounter().Get(); }

}  // namespace zorv::traffic

#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

namespace zorv::traffic {

// Calls a sample function once per period, from the first `start` on.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void start(std::function<void()> sample) = 0;
};

// A thread that ticks every second; never stops.
Ticker& secondTicker();

// A ticker that ticks when a test says so.
class ManualTicker : public Ticker {
 public:
  void start(std::function<void()> sample) override;
  bool started() const;
  void tick();

 private:
  mutable std::mutex mu_;
  std::function<void()> sample_;
};

// A snapshot of the counter.
struct Stats {
  uint64_t DownloadBytesTotal = 0;
  uint64_t UploadBytesTotal = 0;
  uint64_t DownloadBytesPerSecond = 0;
  uint64_t UploadBytesPerSecond = 0;
  bool operator==(const Stats&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Stats& s);

// Upload is client toward upstream, download upstream toward client. The rates are the bytes
// counted during the last tick of the sampler, which starts with the first counted byte.
class Counter {
 public:
  explicit Counter(Ticker& ticker = secondTicker()) : ticker_(ticker) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void AddUpload(int64_t n);
  void AddDownload(int64_t n);
  // For callers that add to the totals themselves: start the sampler before adding.
  void ensureSampler();
  Stats Get() const;

 private:
  void sample();

  std::atomic<uint64_t> uploadTotal_{0};
  std::atomic<uint64_t> downloadTotal_{0};
  std::atomic<uint64_t> uploadRate_{0};
  std::atomic<uint64_t> downloadRate_{0};
  std::once_flag sampleOnce_;
  Ticker& ticker_;
  // Touched by the sampler only.
  uint64_t lastUpload_ = 0;
  uint64_t lastDownload_ = 0;
};

// The process's one counter.
Counter& globalCounter();
// Replaces the process's counter by a fresh one on `ticker`; for tests.
void resetGlobalCounterForTest(Ticker& ticker);

Stats Snapshot();

// Passes every write to `w` and counts the bytes that got through. `W::write(bytes)` answers
// an awaitable of a result with the count written in `n`.
template <class W>
class countWriter {
 public:
  countWriter(W& w, std::function<void(int64_t)> add) : w_(w), add_(std::move(add)) {}

  auto write(std::span<const char> bytes) -> decltype(std::declval<W&>().write(bytes)) {
    auto r = co_await w_.write(bytes);
    if (r.n > 0) add_(static_cast<int64_t>(r.n));
    co_return r;
  }

 private:
  W& w_;
  std::function<void(int64_t)> add_;
};

template <class W>
countWriter<W> UploadWriter(W& w) {
  return countWriter<W>(w, [](int64_t n) { globalCounter().AddUpload(n); });
}

template <class W>
countWriter<W> DownloadWriter(W& w) {
  return countWriter<W>(w, [](int64_t n) { globalCounter().AddDownload(n); });
}

}  // namespace zorv::traffic

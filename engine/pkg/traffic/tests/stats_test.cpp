/*
 * Tests the counter with a ticker driven by hand, so the rates are exact and no test waits for a
 * real second. Most checks use a counter of their own; the writer test goes through the
 * process-wide one, which it replaces for each case so that the total starts at zero.
 */
#include "engine/pkg/traffic/stats.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <span>
#include <string>

namespace zorv::traffic {
namespace {

TEST(CounterTest, NothingCountedStartsNoSampler) {
  ManualTicker ticker;
  Counter c(ticker);
  c.AddUpload(0);
  c.AddDownload(-5);
  EXPECT_EQ(c.Get(), Stats{});
  EXPECT_FALSE(ticker.started());
}

TEST(CounterTest, RateHoldsOneTickThenFallsToZero) {
  ManualTicker ticker;
  Counter c(ticker);
  c.AddDownload(1000);
  c.AddUpload(10);
  ASSERT_TRUE(ticker.started());
  ticker.tick();
  EXPECT_EQ(c.Get(), (Stats{.DownloadBytesTotal = 1000,
                            .UploadBytesTotal = 10,
                            .DownloadBytesPerSecond = 1000,
                            .UploadBytesPerSecond = 10}));
  // No bytes since the last tick, so 1000 - 1000 gives a rate of 0; the totals stay.
  ticker.tick();
  EXPECT_EQ(c.Get(), (Stats{.DownloadBytesTotal = 1000, .UploadBytesTotal = 10}));
}

TEST(CounterTest, SnapshotKeysKeepTheirOrder) {
  // ordered_json keeps the order of insertion, where plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j = Stats{1, 2, 3, 4};
  EXPECT_EQ(j.dump(), R"({"download_bytes_total":1,"upload_bytes_total":2,)"
                      R"("download_bytes_per_second":3,"upload_bytes_per_second":4})");
}

// A writer that takes at most `room` bytes, then fails.
struct limitedWriter {
  struct result {
    size_t n;
    bool ok;
  };
  size_t room;
  // With room for 10 and 20 bytes offered it answers n = 10 and ok = false; those 10 still have to
  // be counted.
  boost::asio::awaitable<result> write(std::span<const char> b) {
    size_t n = std::min(room, b.size());
    room -= n;
    co_return result{n, n == b.size()};
  }
};

TEST(CounterTest, CountingWriterCountsWhatGotThrough) {
  ManualTicker ticker;
  resetGlobalCounterForTest(ticker);
  boost::asio::io_context ioc;
  std::string twenty(20, 'x');
  struct Case {
    size_t room;
    uint64_t want;
  };
  for (auto c : {Case{0, 0}, Case{10, 10}, Case{20, 20}}) {
    SCOPED_TRACE(c.room);
    resetGlobalCounterForTest(ticker);
    limitedWriter w{c.room};
    auto f = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          auto up = UploadWriter(w);
          co_await up.write(twenty);
        },
        boost::asio::use_future);
    // run() leaves the context stopped once it is out of work, so without this the second case's
    // coroutine would not run.
    ioc.restart();
    ioc.run();
    // Rethrows what the coroutine threw, which would otherwise go unnoticed.
    f.get();
    EXPECT_EQ(Snapshot().UploadBytesTotal, c.want);
  }
}

}  // namespace
}  // namespace zorv::traffic

/*
 * Builds log lines on the calling thread and passes them through a bounded queue to one writer
 * thread, which does the output. A queued line carries the writer its logger had at that moment,
 * so a later change of writer does not redirect it. A second thread renews the shared time texts
 * once a second. Lines may be queued before Init, but a Flush with lines waiting needs Init to
 * have run.
 */
#include "engine/log/logger.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/common/files.h"
#include "engine/log/clockvalues.h"

namespace zorv::log {
namespace {

constexpr size_t kQueueCapacity = 10000;

struct QueuedLine {
  std::string bytes;
  std::shared_ptr<LogWriter> writer;
};

// Process-wide logger state. Deliberately never destroyed: the writer and clock threads run
// until the process ends and may still touch it during exit.
struct State {
  std::atomic<uint8_t> minLevel{static_cast<uint8_t>(LogLevel::Debug)};

  std::mutex registryMu;
  std::map<std::string, std::unique_ptr<Logger>> registry;
  Logger* run = nullptr;

  std::mutex queueMu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::condition_variable drained;
  std::deque<QueuedLine> queue;
  // Under queueMu: a line has left the queue but is not yet written.
  bool writing = false;

  std::once_flag started;
  bool writerRuns = false;  // under queueMu
  std::atomic<Clock*> clock{&systemClock()};

  State() {
    auto logger = std::make_unique<Logger>("run");
    run = logger.get();
    registry.emplace("run", std::move(logger));
    refreshClockValues(*clock.load());
  }
};

State& state() {
  static State* s = new State();
  return *s;
}

void writerLoop() {
  State& s = state();
  for (;;) {
    QueuedLine line;
    {
      std::unique_lock lock(s.queueMu);
      s.notEmpty.wait(lock, [&] { return !s.queue.empty(); });
      line = std::move(s.queue.front());
      s.queue.pop_front();
      // Set under the same lock as the pop, or Flush could find the queue empty and return with
      // this line unwritten.
      s.writing = true;
      s.notFull.notify_one();
    }
    // Written without the lock, so slow output does not hold up callers while the queue has room.
    line.writer->Write(line.bytes);
    {
      std::lock_guard lock(s.queueMu);
      s.writing = false;
      if (s.queue.empty()) s.drained.notify_all();
    }
  }
}

void clockLoop() {
  State& s = state();
  for (;;) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto sub = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    // Sleeps only for the rest of the current second, 0.3 s when 0.7 s have gone, so delays do not
    // add up from tick to tick.
    std::this_thread::sleep_for(std::chrono::seconds(1) - sub);
    refreshClockValues(*s.clock.load());
  }
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

void SetLevel(LogLevel level) { state().minLevel = static_cast<uint8_t>(level); }
LogLevel GetLevel() { return static_cast<LogLevel>(state().minLevel.load()); }

Logger::Logger(std::string name)
    : name_(std::move(name)), writer_(std::make_shared<ConsoleWriter>()) {}

// Atomic because setWriter may run on another thread; the copy keeps a replaced writer alive until
// its last line is out.
std::shared_ptr<LogWriter> Logger::writer() const { return std::atomic_load(&writer_); }
void Logger::setWriter(std::shared_ptr<LogWriter> w) { std::atomic_store(&writer_, std::move(w)); }

Status Logger::SetDayRoller(const std::string& folder, int keep) {
  if (auto st = MkdirAll(folder, 0755); !st) return st;
  setWriter(std::make_shared<DateWriter>(folder, name_, keep));
  return {};
}

// Does not check the threshold: detail::logf does that before the message is formatted. The time
// is taken here, so a line that waits in the queue keeps the time of its call.
void Logger::writef(LogLevel level, const std::source_location& where, std::string_view message) {
  State& s = state();
  auto w = writer();
  std::string line;
  line.reserve(message.size() + 40);
  bool prefix = w->NeedPrefix();
  if (prefix) {
    auto clock = currentClockValues();
    line += clock->dateTime;
    line += '|';
    auto minLevel = static_cast<LogLevel>(s.minLevel.load());
    if (level == LogLevel::Debug || minLevel == LogLevel::Debug) {
      const char* file = where.file_name();
      if (file == nullptr || *file == '\0') {
        line += "???:0|";
      } else {
        line += std::filesystem::path(file).filename().string();
        fmt::format_to(std::back_inserter(line), ":{}|", where.line());
      }
    }
    line += String(level);
    line += '|';
  }
  line += message;
  if (prefix) line += '\n';

  std::unique_lock lock(s.queueMu);
  // A process that never started the writer (a test program) would wait here for ever: the
  // oldest line is written in place instead, keeping the order.
  while (!s.writerRuns && s.queue.size() >= kQueueCapacity) {
    s.queue.front().writer->Write(s.queue.front().bytes);
    s.queue.pop_front();
  }
  // Before Init this passes at once, since the loop above has made room under the same lock.
  s.notFull.wait(lock, [&] { return s.queue.size() < kQueueCapacity; });
  s.queue.push_back({std::move(line), std::move(w)});
  s.notEmpty.notify_one();
}

Logger& GetLogger(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.registryMu);
  // The map owns pointers, so a returned reference stays valid as more loggers are added.
  auto& slot = s.registry[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

void Init(Clock& clock) {
  State& s = state();
  s.clock = &clock;
  refreshClockValues(clock);
  std::call_once(s.started, [&s] {
    {
      // Set before the thread starts; otherwise a caller at a full queue could call a writer at
      // the same time as the writer thread.
      std::lock_guard lock(s.queueMu);
      s.writerRuns = true;
    }
    std::thread(writerLoop).detach();
    std::thread(clockLoop).detach();
  });
}

void TickClockForTest() { refreshClockValues(*state().clock.load()); }

void FlushForTest() { Flush(); }

void Flush() {
  State& s = state();
  std::unique_lock lock(s.queueMu);
  s.drained.wait(lock, [&] { return s.queue.empty() && !s.writing; });
}

size_t QueuedLinesForTest() {
  State& s = state();
  std::lock_guard lock(s.queueMu);
  return s.queue.size();
}

namespace detail {
Logger& runLogger() { return *state().run; }
// Levels compare by number: at threshold Warn (2), Info (1) is dropped and Error (3) passes.
bool enabled(LogLevel level) { return static_cast<uint8_t>(level) >= state().minLevel.load(); }
}  // namespace detail

}  // namespace zorv::log

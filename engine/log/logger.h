#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "engine/log/logwriter.h"

namespace zorv::log {

enum class LogLevel : uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR", or "UNKNOWN" for any other value.
std::string_view String(LogLevel level);

void SetLevel(LogLevel level);
LogLevel GetLevel();

class Logger {
 public:
  explicit Logger(std::string name);

  const std::string& name() const { return name_; }
  std::shared_ptr<LogWriter> writer() const;
  void setWriter(std::shared_ptr<LogWriter> w);

  // Switches to day-rolled files in `folder`, keeping `keep` past days. The folder is created
  // (0755); when that fails the logger keeps its writer and the error is answered.
  Status SetDayRoller(const std::string& folder, int keep);

  // Formats one line and queues it; waits only while the queue is full. Never fails.
  void writef(LogLevel level, const std::source_location& where, std::string_view message);

 private:
  std::string name_;
  std::shared_ptr<LogWriter> writer_;
};

// The registry's logger of that name, created on a console writer when new.
Logger& GetLogger(const std::string& name);

// Starts the logger's clock and writer threads; the engine calls it first thing. Lines logged
// before it are queued and written once it runs. `clock` must outlive the process's logging.
void Init(Clock& clock = systemClock());

// Waits until every queued line has been handed to its writer; for a process about to end.
void Flush();

// For tests: read the clock now instead of waiting for the next tick, and wait until every
// queued line has been handed to its writer.
void TickClockForTest();
void FlushForTest();
size_t QueuedLinesForTest();

// A format string that remembers where the log call stands.
template <class... A>
struct FormatAt {
  fmt::format_string<A...> fmt;
  std::source_location where;
  template <class S>
  consteval FormatAt(const S& s,  // NOLINT(google-explicit-constructor)
                     std::source_location w = std::source_location::current())
      : fmt(s), where(w) {}
};

namespace detail {
Logger& runLogger();
bool enabled(LogLevel level);
template <class... A>
void logf(LogLevel level, const FormatAt<A...>& f, A&&... args) {
  if (!enabled(level)) return;
  runLogger().writef(level, f.where, fmt::format(f.fmt, std::forward<A>(args)...));
}
}  // namespace detail

template <class... A>
void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::logf<A...>(LogLevel::Debug, f, std::forward<A>(args)...);
}
template <class... A>
void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::logf<A...>(LogLevel::Info, f, std::forward<A>(args)...);
}
template <class... A>
void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::logf<A...>(LogLevel::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void Errorf(FormatAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::logf<A...>(LogLevel::Error, f, std::forward<A>(args)...);
}

}  // namespace zorv::log

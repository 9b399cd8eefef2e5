/*
 * Swaps the run logger's writer for one that stores lines in memory, so tests can count messages.
 * The constructor installs it and raises the level; restore() must be called to undo both, since
 * destruction does not.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/logger.h"
#include "engine/log/logwriter.h"

namespace zorv::appproxy {

// Records the run logger's lines at debug level until restore().
class lineLog {
 public:
  // Read before SetLevel below, so that restore() can bring back the earlier level.
  lineLog() : level_(log::GetLevel()) {
    log::Init();
    log::SetLevel(log::LogLevel::Debug);
    log::detail::runLogger().setWriter(sink_);
  }
  void restore() {
    log::FlushForTest();
    // Installs a new console writer, not the one that was set before the constructor ran.
    log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>());
    log::SetLevel(level_);
  }
  // How many lines so far contain `text`.
  int count(std::string_view text) {
    // Flushes before taking mu, because Write() needs the same mutex to store a line.
    log::FlushForTest();
    std::lock_guard lock(sink_->mu);
    return static_cast<int>(std::ranges::count_if(
        sink_->lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  struct sink final : log::LogWriter {
    std::mutex mu;
    std::vector<std::string> lines;
    bool NeedPrefix() const override { return false; }
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
  };
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  log::LogLevel level_;
};

}  // namespace zorv::appproxy

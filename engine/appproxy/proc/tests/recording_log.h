/*
 * Swaps the run logger's writer for one that keeps lines in memory, so a test can count what was
 * logged; Uninstall puts a console writer back.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/logger.h"

namespace zorv::appproxy::proc {

// Collects the run logger's lines while it lives.
class RecordingLog : public log::LogWriter {
 public:
  static std::shared_ptr<RecordingLog> Install() {
    log::Init();
    auto w = std::make_shared<RecordingLog>();
    log::detail::runLogger().setWriter(w);
    return w;
  }
  static void Uninstall() {
    log::FlushForTest();
    log::detail::runLogger().setWriter(std::make_shared<log::ConsoleWriter>());
  }

  bool NeedPrefix() const override { return false; }
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // How many lines hold `text`.
  size_t count(std::string_view text) {
    // Flushed before mu_ is taken: Write takes it too, so a flush that waits for pending writes
    // would hang behind this lock.
    log::FlushForTest();
    std::lock_guard lock(mu_);
    return std::ranges::count_if(lines_, [&](const auto& l) { return l.find(text) != l.npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zorv::appproxy::proc

#pragma once

#include <memory>
#include <string_view>

#include "engine/appproxy/proc/tests/recording_log.h"
#include "engine/log/logger.h"

namespace zorv::appproxy {

// Records the run logger's lines at debug level until restore().
class lineLog {
 public:
  lineLog() : level_(log::GetLevel()), rec_(proc::RecordingLog::Install()) {
    log::SetLevel(log::LogLevel::Debug);
  }
  void restore() {
    proc::RecordingLog::Uninstall();
    log::SetLevel(level_);
  }
  // How many lines so far contain `text`.
  int count(std::string_view text) { return static_cast<int>(rec_->count(text)); }

 private:
  log::LogLevel level_;
  std::shared_ptr<proc::RecordingLog> rec_;
};

}  // namespace zorv::appproxy

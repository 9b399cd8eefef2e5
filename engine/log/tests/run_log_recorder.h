#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/log/logger.h"

namespace zorv::log {

// For tests: every line the run log is given while this lives, the writer before it put back
// afterwards.
class RunLogRecorder {
 public:
  RunLogRecorder() {
    Init();
    previous_ = GetLogger("run").writer();
    GetLogger("run").setWriter(writer_);
  }
  ~RunLogRecorder() { GetLogger("run").setWriter(previous_); }
  RunLogRecorder(const RunLogRecorder&) = delete;
  RunLogRecorder& operator=(const RunLogRecorder&) = delete;

  // The lines written so far, once every queued one has been written.
  std::string text() {
    FlushForTest();
    std::lock_guard lock(writer_->mu);
    return writer_->text;
  }

 private:
  struct Writer : LogWriter {
    bool NeedPrefix() const override { return true; }
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text += line;
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  std::shared_ptr<LogWriter> previous_;
};

}  // namespace zorv::log

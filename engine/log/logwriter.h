#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/clock.h"

namespace zorv::log {

// Where finished lines go. Only the writer thread calls Write.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Whether lines get the time and level prefix and a final newline.
  virtual bool NeedPrefix() const = 0;
  virtual void Write(std::string_view line) = 0;
};

class ConsoleWriter final : public LogWriter {
 public:
  bool NeedPrefix() const override { return true; }
  void Write(std::string_view line) override;
};

// One file per calendar day, "<name>_YYYYMMDD.log" in `logpath`, reopened every 10 s so a file
// removed from outside comes back; keeps `num` past days and deletes the 30 days before those.
class DateWriter final : public LogWriter {
 public:
  DateWriter(std::string logpath, std::string name, int num);
  ~DateWriter() override;

  bool NeedPrefix() const override { return hasPrefix_; }
  void SetPrefix(bool on) { hasPrefix_ = on; }
  void Write(std::string_view line) override;

  const std::string& currDate() const { return currDate_; }

 private:
  void reopen();
  void cleanOldLogs();
  std::string pathFor(const std::string& day) const;

  std::string logpath_;
  std::string name_;
  int num_;
  std::string currDate_;
  std::FILE* currFile_ = nullptr;
  int64_t openTime_ = 0;
  bool hasPrefix_ = true;
  bool cleanedOnce_ = false;
};

}  // namespace zorv::log

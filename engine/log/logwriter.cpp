#include "engine/log/logwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/common/files.h"
#include "engine/log/clockvalues.h"

namespace zorv::log {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors of the log are ignored
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int fdOf(std::FILE* f) { return f ? ::fileno(f) : -1; }

}  // namespace

void ConsoleWriter::Write(std::string_view line) { writeAll(STDOUT_FILENO, line); }

DateWriter::DateWriter(std::string logpath, std::string name, int num)
    : logpath_(std::move(logpath)),
      name_(std::move(name)),
      num_(num),
      currDate_(currentClockValues()->day) {}

DateWriter::~DateWriter() {
  if (currFile_) std::fclose(currFile_);
}

std::string DateWriter::pathFor(const std::string& day) const {
  return (std::filesystem::path(logpath_) / (name_ + "_" + day + ".log")).string();
}

void DateWriter::reopen() {
  openTime_ = currentClockValues()->second;
  std::string path = pathFor(currDate_);
  // A FIFO in the file's place must not stall every thread that logs.
  auto fd = OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  std::FILE* f = fd ? ::fdopen(*fd, "a") : nullptr;
  if (f == nullptr) {
    Error err = fd ? errorf("open {}: {}", path, std::strerror(errno)) : fd.error();
    if (fd) ::close(*fd);
    writeAll(STDOUT_FILENO, "open log file error " + err.text() + "\n");
    // The old file stays in use, so a failed reopen loses no lines.
    return;
  }
  // The new file is open before the old one closes.
  if (currFile_) std::fclose(currFile_);
  currFile_ = f;
  if (!cleanedOnce_) {
    // An engine restarted every day never crosses midnight; prune on its first file too.
    cleanedOnce_ = true;
    cleanOldLogs();
  }
}

void DateWriter::Write(std::string_view line) {
  auto clock = currentClockValues();
  if (currFile_ == nullptr || clock->second > openTime_ + 10) reopen();
  if (currFile_ == nullptr) return;
  writeAll(fdOf(currFile_), line);

  if (currDate_ == clock->day) return;
  // The line that revealed the new day has gone to the previous day's file.
  currDate_ = clock->day;
  cleanedOnce_ = true;
  cleanOldLogs();
  reopen();
}

void DateWriter::cleanOldLogs() {
  using namespace std::chrono;
  int64_t t = duration_cast<seconds>(logClock().now().time_since_epoch()).count();
  t -= int64_t{num_} * 24 * 3600;
  for (int i = 0; i < 30; ++i) {
    t -= 24 * 3600;
    std::error_code ec;
    std::filesystem::remove(pathFor(dayText(t)), ec);
  }
}

}  // namespace zorv::log

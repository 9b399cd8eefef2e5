#pragma once

// "applications:pick": a GTK file chooser for one executable. GTK runs on a thread of its own,
// started with the first pick; one chooser is open at a time.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

// The record of a chosen program, or an error for a file that is not an executable.
Reply picked_application(const std::filesystem::path& file);

class FilePicker {
 public:
  FilePicker() = default;
  ~FilePicker();
  FilePicker(const FilePicker&) = delete;
  FilePicker& operator=(const FilePicker&) = delete;

  // The chosen program's record, null when the user cancelled.
  Reply pick();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool started_ = false;
  bool available_ = false;
  bool ready_ = false;
  bool stop_ = false;
  bool busy_ = false;
  std::function<void()> job_;
};

}  // namespace nativehost

#pragma once

// Writes reply and event lines to the shell, one whole line at a time from any thread.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "nativehost/host/engine_channels.h"

namespace nativehost {

class LineWriter final : public EventSink {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void emit(std::string_view event_name, const nlohmann::json& args) override;
  void reply(const nlohmann::json& id, const Reply& reply);

 private:
  void write_line(const nlohmann::json& line);
  void write_text(std::string text);

  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

}  // namespace nativehost

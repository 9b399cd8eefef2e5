#include "shell/src/native/native_reader.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/src/bridge/commands.h"

namespace shell {
namespace {

// Answers every request still waiting on this process.
void answer_pending(NativeHostShared& shared, std::uint64_t generation, std::string_view code) {
  auto lock = shared.pending_mu.lock();
  if (!lock) return;
  for (auto it = shared.pending.begin(); it != shared.pending.end();) {
    if (it->second.generation != generation) {
      ++it;
      continue;
    }
    it->second.reply.set_value(refuse(std::string(code)));
    it = shared.pending.erase(it);
  }
}

void handle_event(NativeHostShared& shared, const std::string& name, nlohmann::json& line) {
  if (name == "native:quit") {
    shared.with_events([](NativeHostEvents& e) { e.quit(); });
    return;
  }
  if (!is_desktop_event(name)) return;
  auto args = line.find("args");
  if (args == line.end() || !args->is_array()) return;
  if (name == "appProxy:stateChanged" && !args->empty()) {
    shared.with_events([&](NativeHostEvents& e) { e.proxy_state(args->front()); });
  }
  shared.with_events([&](NativeHostEvents& e) { e.page_event(name, *args); });
}

void handle_reply(NativeHostShared& shared, nlohmann::json& line) {
  auto id = line.find("id");
  if (id == line.end() || !id->is_number_unsigned()) return;
  auto lock = shared.pending_mu.lock();
  if (!lock) return;
  auto entry = shared.pending.extract(id->get<std::uint64_t>());
  if (entry.empty()) return;
  CommandResult result;
  auto ok = line.find("ok");
  if (ok != line.end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = line.find("data");
    result = data == line.end() ? nlohmann::json(nullptr) : std::move(*data);
  } else {
    auto error = line.find("error");
    result = refuse(error != line.end() && error->is_string() ? error->get<std::string>()
                                                              : "NATIVE_OPERATION_FAILED");
  }
  entry.mapped().reply.set_value(std::move(result));
}

// Answers the code that the requests still waiting on this process get.
std::string_view read_lines(NativeHostShared& shared, ChildOutput& output,
                            std::uint64_t generation) {
  LineReader reader(output);
  std::string text;
  while (reader.next(text) == LineReader::Status::Line) {
    auto line = parse_native_line(text);
    if (line.is_discarded()) break;
    if (!speaks_protocol(line)) return "DESKTOP_PROTOCOL_MISMATCH";
    // A newer process has taken over; nothing of this one is delivered any more.
    if (shared.generation.load() != generation) break;
    // A reader of an older process, paused before this line, must not take the mark back.
    for (auto seen = shared.answered_generation.load();
         seen < generation &&
         !shared.answered_generation.compare_exchange_weak(seen, generation);) {
    }
    auto name = line.find("eventName");
    if (name != line.end() && name->is_string()) {
      handle_event(shared, name->get<std::string>(), line);
    } else {
      handle_reply(shared, line);
    }
  }
  return "NATIVE_DISCONNECTED";
}

}  // namespace

void native_reader_loop(std::shared_ptr<NativeHostShared> shared,
                        std::unique_ptr<ChildOutput> output, std::uint64_t generation) {
  std::string_view code = "NATIVE_DISCONNECTED";
  try {
    code = read_lines(*shared, *output, generation);
  } catch (...) {
    // Whatever failed on this thread ends the connection; it must not end the shell.
  }
  output.reset();
  // The flag goes down before anyone is answered, so an answered requester's next request
  // always starts a new process.
  if (shared->generation.load() == generation) {
    shared->connected.store(false);
    try {
      shared->with_events([](NativeHostEvents& e) { e.connection_lost(); });
    } catch (...) {
      // The tray keeps its last status; the waiting requests must still be answered.
    }
  }
  answer_pending(*shared, generation, code);
  shared->reader_ended();
}

}  // namespace shell

/*
 * Turns replies and events into JSON lines and writes them to one descriptor. Encoding happens
 * outside the lock; both paths then meet in write_text, which holds the mutex for a whole line so
 * that lines of different threads do not mix. A reply that cannot be encoded or is too large is
 * replaced by a short error under the same id, while an event in that state is dropped. Once a
 * write has failed, later lines are discarded.
 */
#include "nativehost/host/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "desktop_common/line_protocol.h"
#include "nativehost/host/host_log.h"

namespace nativehost {

using nlohmann::json;

void LineWriter::emit(std::string_view event_name, const json& args) {
  json line{{"args", args.is_array() ? args : json::array({args})},
            {"eventName", std::string(event_name)},
            {"protocolVersion", shell::kNativeProtocolVersion}};
  write_line(line);
}

void LineWriter::reply(const json& id, const Reply& reply) {
  json line{
      {"id", id}, {"ok", reply.has_value()}, {"protocolVersion", shell::kNativeProtocolVersion}};
  if (reply) {
    line["data"] = *reply;
  } else {
    line["error"] = reply.error();
  }
  auto text = shell::encode_native_line(line);
  // An answer the shell could not take still gets a reply, so no request waits for nothing.
  if (!text) {
    host_log("reply dropped: not encodable");
    write_line(json{{"error", "NATIVE_REPLY_UNENCODABLE"},
                    {"id", id},
                    {"ok", false},
                    {"protocolVersion", shell::kNativeProtocolVersion}});
    return;
  }
  if (text->size() > shell::kMaxNativeLineBytes) {
    host_log("reply dropped: too large");
    write_line(json{{"error", "NATIVE_REPLY_TOO_LARGE"},
                    {"id", id},
                    {"ok", false},
                    {"protocolVersion", shell::kNativeProtocolVersion}});
    return;
  }
  write_text(std::move(*text));
}

void LineWriter::write_line(const json& line) {
  auto text = shell::encode_native_line(line);
  if (!text || text->size() > shell::kMaxNativeLineBytes) {
    host_log("line dropped: not encodable");
    return;
  }
  write_text(std::move(*text));
}

void LineWriter::write_text(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(mu_);
  if (broken_) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The shell stopped reading; it will close our input too.
      broken_ = true;
      host_log("output closed");
      return;
    }
    // A write may take only part of the line: if 100 of 300 bytes went out, the loop goes on with
    // the other 200, still under the lock.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nativehost

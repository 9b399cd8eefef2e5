/*
 * Builds fixed "idle" records for two update channels, each with its own revision counter. A state
 * call reads the counter and emits nothing. A check raises it, then pushes and returns the same
 * record; install and apply go through the check of their channel.
 */
#include "nativehost/updates/update_states.h"

namespace nativehost {
namespace {

using nlohmann::json;

json progress() { return json{{"percent", 0}, {"total", 0}, {"transferred", 0}}; }

json app_record(std::uint64_t revision) {
  return json{{"canInstall", false},    {"error", std::string(kNoUpdateSource)},
              {"info", json::object()}, {"progress", progress()},
              {"revision", revision},   {"status", "idle"}};
}

json engine_record(std::uint64_t revision) {
  return json{{"canApply", false},      {"error", std::string(kNoUpdateSource)},
              {"progress", progress()}, {"revision", revision},
              {"source", "bundled"},    {"status", "idle"}};
}

}  // namespace

Reply UpdateStates::app_state() { return app_record(app_revision_.load()); }

Reply UpdateStates::app_check() {
  // The increment and read are one atomic step, so concurrent checks get different revisions:
  // starting from 0, the first record carries 1 and the next 2.
  auto record = app_record(++app_revision_);
  events_.emit("app:updateState", json::array({record}));
  return record;
}

// Nothing was downloaded, so there is nothing to install: the page learns that from the state.
Reply UpdateStates::app_install() { return app_check(); }

Reply UpdateStates::engine_state() { return engine_record(engine_revision_.load()); }

Reply UpdateStates::engine_check() {
  auto record = engine_record(++engine_revision_);
  events_.emit("quenlarkEngine:resourceState", json::array({record}));
  return record;
}

Reply UpdateStates::engine_apply() { return engine_check(); }

}  // namespace nativehost

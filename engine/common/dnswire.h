#pragma once

// DNS messages on the wire, as far as the engine's own A lookups need them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace zorv::dns {

inline constexpr size_t kHeaderLen = 12;
inline constexpr uint16_t kTypeA = 1;

// An A query for `name` with recursion desired; dots at either end are dropped. Nothing for a
// name with an empty or over-long label, or longer than any DNS name.
std::optional<std::string> BuildQuery(std::string_view name, uint16_t id);

// An ID from the cryptographic random source, so that off-path answers cannot guess it.
std::optional<uint16_t> RandomID();

// The offset just past the name at `off`, or nothing when it is malformed. A compression pointer
// ends the name and is not followed.
std::optional<size_t> SkipName(std::string_view msg, size_t off);

struct Record {
  uint16_t type = 0;
  std::string_view data;
};

// The answer records of `msg`, past its questions; fails where a section runs past the end.
Result<std::vector<Record>> Answers(std::string_view msg);

}  // namespace zorv::dns

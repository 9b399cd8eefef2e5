/*
 * Links errors into chains and searches them from the outermost error inwards, so the outermost
 * system code is the one reported.
 */
#include "engine/common/error.h"

#include <cstring>

namespace zorv {

Error wrap(Error cause, std::string_view context) {
  // The text is made first because the next line moves cause away.
  std::string text = fmt::format("{}: {}", context, cause.text());
  return wrapAs(std::move(text), std::move(cause));
}

Error wrapAs(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& err, const ErrorId& id) {
  // The walk starts at err itself, so an unwrapped error matches too.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->id() == &id) return true;
  }
  return false;
}

std::error_code codeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code()) return e->code();
  }
  return {};
}

Error errnoError(int e) { return Error(std::error_code(e, std::generic_category())); }

}  // namespace zorv

#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zorv {

// An identity that callers test for (`is(err, ErrDomainBlocked)`). Compared by address, so
// declare each one once as `inline constexpr ErrorId`.
struct ErrorId {
  std::string_view text;
};

// An error value: its full text ("context: cause"), an optional wrapped cause and an optional
// identity. Copies share the cause chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error that carries an identity; its text is the identity's text.
  Error(const ErrorId& id) : text_(id.text), id_(&id) {}  // NOLINT(google-explicit-constructor)
  explicit Error(const std::error_code& ec) : text_(ec.message()), code_(ec) {}
  // A system error under its own text, still testable by its code.
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const ErrorId* id() const { return id_; }
  const Error* cause() const { return cause_.get(); }
  // The system code this error was made from; empty for the others.
  const std::error_code& code() const { return code_; }

  friend Error wrap(Error cause, std::string_view context);
  friend Error wrapAs(std::string text, Error cause);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const ErrorId* id_ = nullptr;
  std::error_code code_;
};

// "context: cause", with the cause's identity still testable.
Error wrap(Error cause, std::string_view context);

// An error of any text that wraps `cause`, for texts where the cause is not last ("%w: %s").
Error wrapAs(std::string text, Error cause);

template <class... A>
Error wrapf(Error cause, fmt::format_string<A...> context, A&&... args) {
  return wrap(std::move(cause), fmt::format(context, std::forward<A>(args)...));
}

template <class... A>
Error errorf(fmt::format_string<A...> text, A&&... args) {
  return Error(fmt::format(text, std::forward<A>(args)...));
}

// Whether `err` or any error it wraps carries `id`.
bool is(const Error& err, const ErrorId& id);

// The first system code along the chain of `err`; empty when there is none.
std::error_code codeOf(const Error& err);

// The text of errno `e` as the system words it.
Error errnoError(int e);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zorv

template <>
struct fmt::formatter<zorv::Error> : fmt::formatter<std::string_view> {
  auto format(const zorv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// Error values: a message plus an optional chain of causes.
//
// Failures travel as values (`Result<T>`, `Status`), never as exceptions across
// module boundaries. A context helper wraps a lower error as the cause of a new
// message; the top level prints the whole chain with `format_error_report`.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace velkor {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The next error down the chain, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // This error becomes the cause of a new error with `message`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // Messages of the causes, outermost first (this error's own message excluded).
  std::vector<std::string> cause_messages() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // shared so that Error stays cheaply copyable
};

// "Error: {message}" and, when there are causes, a blank line, "Caused by:" and one
// line per cause (numbered "{i:>5}: " when there are two or more; continuation lines
// of a multi-line cause indented to the same column). Ends with a line feed.
std::string format_error_report(const Error& error);

// Carries an error into a Result without naming T: `return fail("bad {}", x);`
struct Unexpected {
  Error error;
};

inline Unexpected fail(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected fail(std::string message) { return Unexpected{Error(std::move(message))}; }
inline Unexpected fail(const char* message) { return Unexpected{Error(std::string(message))}; }
template <typename... Args>
Unexpected fail(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected{Error(fmt::format(f, std::forward<Args>(args)...))};
}

// A std::expected-style result: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Wraps the error (if any) as the cause of `message`.
  Result context(std::string message) && {
    if (has_value()) return std::move(*this);
    return Result(std::move(*this).error().context(std::move(message)));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)) {}
  Result(Error e) : err_(std::move(e)) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& { assert(err_); return *err_; }
  Error&& error() && { assert(err_); return std::move(*err_); }

  Result context(std::string message) && {
    if (has_value()) return {};
    return Result(std::move(*err_).context(std::move(message)));
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

// An I/O error from errno, in the system's words ("No such file or directory (os error 2)").
Error io_error_from_errno(int err);

}  // namespace velkor

// Propagate an error: `VELKOR_TRY(x, expr);` declares x from a Result<T>, or returns its error.
#define VELKOR_CONCAT_INNER(a, b) a##b
#define VELKOR_CONCAT(a, b) VELKOR_CONCAT_INNER(a, b)
#define VELKOR_TRY(var, expr)                                          \
  auto VELKOR_CONCAT(_velkor_r_, __LINE__) = (expr);                   \
  if (!VELKOR_CONCAT(_velkor_r_, __LINE__).has_value())                \
    return ::velkor::fail(std::move(VELKOR_CONCAT(_velkor_r_, __LINE__)).error()); \
  auto var = std::move(VELKOR_CONCAT(_velkor_r_, __LINE__)).value()
// For Status and any Result whose value is not needed.
#define VELKOR_CHECK(expr)                                             \
  do {                                                                 \
    auto _velkor_s = (expr);                                           \
    if (!_velkor_s.has_value()) return ::velkor::fail(std::move(_velkor_s).error()); \
  } while (0)

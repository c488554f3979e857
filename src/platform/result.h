// Result<T>: a value or one error text. Fallible calls return it; failures
// travel up with TRY and become answer text only at the command dispatcher.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

/// The one error shape of the program: a display text, already in the
/// language the user will read it in (or the underlying library's text).
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T take_value() { return std::move(value()); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(data_).text;
  }
  Error take_error() { return std::get<1>(std::move(data_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return error_->text;
  }
  Error take_error() { return std::move(*error_); }
  void take_value() {}

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

/// Evaluates a Result-returning expression; on failure returns its error from
/// the enclosing function, otherwise yields the value (GNU statement expression).
#define TRY(expr)                                          \
  ({                                                       \
    auto try_result_ = (expr);                             \
    if (!try_result_.ok()) return try_result_.take_error(); \
    try_result_.take_value();                              \
  })

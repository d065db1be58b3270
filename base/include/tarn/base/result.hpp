// Result<T>: a value or an Error.
//
// Results are the only way failures travel between components; exceptions
// are reserved for panics (see panic.hpp).
#pragma once

#include "tarn/base/error.hpp"

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarn {

template <class T = void>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Accepts whatever T can be built from, so a Result<std::string> can be returned from a string
  // literal. T, Error and Result itself are excluded so that they reach their own constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // `other` is built by the caller even when the value is present.
  T value_or(T other) && { return ok() ? std::move(*this).value() : std::move(other); }

  // Adds a context message in front of the error, if there is one.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  // The order matters: ok() takes index 0 as success.
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  // Default construction means success, which is what ok() returns through `{}`.
  Result() = default;
  Result(Error error) : e_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& {
    assert(!ok());
    return *e_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  std::optional<Error> e_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Result<void> ok() { return {}; }

}  // namespace tarn

#define TARN_CAT_(a, b) a##b
#define TARN_CAT(a, b) TARN_CAT_(a, b)

// TARN_TRY(auto x, f()) declares x from a successful f() or returns its
// error from the enclosing function. TARN_CO_TRY does the same with
// co_return, for coroutines.
#define TARN_TRY_IMPL_(tmp, decl, ret, ...) \
  auto tmp = (__VA_ARGS__);                 \
  if (!tmp) ret std::move(tmp).error();     \
  decl = std::move(tmp).value()

#define TARN_TRY(decl, ...) TARN_TRY_IMPL_(TARN_CAT(tarn_try_, __LINE__), decl, return, __VA_ARGS__)
#define TARN_CO_TRY(decl, ...) \
  TARN_TRY_IMPL_(TARN_CAT(tarn_try_, __LINE__), decl, co_return, __VA_ARGS__)

#define TARN_TRY_VOID_IMPL_(tmp, ret, ...) \
  do {                                     \
    auto tmp = (__VA_ARGS__);              \
    if (!tmp) ret std::move(tmp).error();  \
  } while (0)

#define TARN_CHECK(...) TARN_TRY_VOID_IMPL_(TARN_CAT(tarn_chk_, __LINE__), return, __VA_ARGS__)
#define TARN_CO_CHECK(...) \
  TARN_TRY_VOID_IMPL_(TARN_CAT(tarn_chk_, __LINE__), co_return, __VA_ARGS__)

// What can go wrong inside a WebDAV file system, and the HTTP status each
// failure becomes. Every value *is* its status, so the mapping lives in one
// place: `status_of`.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn::dav {

enum class FsErrc : std::uint16_t {
  Forbidden = 403,            // permission denied, read-only file system, refused name
  NotFound = 404,             // no such file or directory
  Exists = 405,               // the target already exists (MKCOL on a resource)
  Conflict = 409,             // a parent is missing or not a directory; directory not empty
  TooLarge = 413,             // file or value too large for the file system
  Failed = 500,               // any other failure of the underlying system
  NotImplemented = 501,       // the file system does not offer the operation
  InsufficientStorage = 507,  // no space left, quota exhausted
};

constexpr int status_of(FsErrc code) { return static_cast<int>(code); }
// "not found", "not implemented", ...
std::string_view errc_name(FsErrc code);

class FsError {
 public:
  FsError(FsErrc code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {}
  // An error from a failed system call: `what` names the call and its path.
  // Causes a user can act on get a reason (see `reason`).
  static FsError from_errno(int err, std::string_view what);
  // An error whose cause the client is told in so many words.
  static FsError refused(FsErrc code, std::string reason) {
    FsError e(code);
    e.reason_ = std::move(reason);
    return e;
  }

  FsErrc code() const { return code_; }
  int status() const { return status_of(code_); }
  // The system's description, or empty. For logs: it may name paths of
  // the device.
  const std::string& detail() const { return detail_; }
  // Why, in a short phrase for the client ("the name is too long for the
  // file system"), or empty. Never holds a path of the device.
  const std::string& reason() const { return reason_; }
  // "not found: open(/a): No such file or directory"
  std::string to_string() const;

 private:
  FsErrc code_;
  std::string detail_;
  std::string reason_;
};

// A value or an FsError; the same shape as tarn::Result, so TARN_TRY and
// TARN_CO_TRY work with it.
template <class T = void>
class [[nodiscard]] FsResult {
 public:
  FsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  FsResult(FsError error) : v_(std::in_place_index<1>, std::move(error)) {}
  FsResult(FsErrc code) : v_(std::in_place_index<1>, FsError(code)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, FsError> &&
             !std::is_same_v<std::remove_cvref_t<U>, FsErrc> &&
             !std::is_same_v<std::remove_cvref_t<U>, FsResult>)
  FsResult(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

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
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const FsError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  FsError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, FsError> v_;
};

template <>
class [[nodiscard]] FsResult<void> {
 public:
  FsResult() = default;
  FsResult(FsError error) : e_(std::move(error)), failed_(true) {}
  FsResult(FsErrc code) : e_(FsError(code)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const FsError& error() const& {
    assert(failed_);
    return e_;
  }
  FsError&& error() && {
    assert(failed_);
    return std::move(e_);
  }

 private:
  FsError e_{FsErrc::Failed};
  bool failed_ = false;
};

}  // namespace tarn::dav

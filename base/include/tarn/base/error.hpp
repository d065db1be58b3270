// Error values with a chain of context messages.
//
// Every failing operation yields an Error. Each layer that passes an error
// outward puts one fixed sentence in front of it with `context()`, so the
// chain reads outermost first: "server errored" <- "failed to bind port" <-
// "Address already in use (os error 98)".
//
// Errors that callers must tell apart carry a code beside their outermost
// message (`with_code`, or `context` with a code), and callers branch on
// `outer_code()`, never on the text: texts are for people and may be worded
// anew. A context message put in front without a code hides the code below
// it, because the error then means what the outer layer says.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarn {

// The kind of the innermost cause. The names follow the usual I/O error
// vocabulary so that the debug form reads the same on every platform.
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NetworkUnreachable,
  HostUnreachable,
  CrossesDevices,
  FileTooLarge,
  InvalidFilename,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind);
ErrorKind kind_from_errno(int code);

class Error {
 public:
  // A plain message with no system cause.
  static Error msg(std::string message, ErrorKind kind = ErrorKind::Other);
  // A system error. Its text is the system's message and " (os error N)".
  static Error io(std::error_code code);
  // A C library errno value.
  static Error from_errno(int code);
  // One of the system's error numbers (std::system_category's: errno on
  // POSIX systems, a Win32 or Winsock code on Windows).
  static Error from_system_error(int code);
  static Error last_os_error();
  // An I/O error of a kind without a system code ("length is zero").
  static Error custom(ErrorKind kind, std::string message);
  // An error that only names its kind; its text is the kind's description.
  static Error of_kind(ErrorKind kind);

  // Puts `message` in front of the chain.
  Error context(std::string message) &&;
  Error context(std::string message) const&;
  // Puts `message` in front of the chain with `code` beside it.
  Error context(std::string message, std::error_code code) &&;
  // Puts `code` beside the outermost message.
  Error with_code(std::error_code code) &&;

  ErrorKind kind() const { return kind_; }
  // The system cause, if the innermost error came from the system.
  std::error_code code() const { return code_; }
  int raw_os_error() const { return os_ ? code_.value() : 0; }
  // The code beside the outermost message; empty when it has none.
  std::error_code outer_code() const { return outer_code_; }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The whole chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost cause as text.
  const std::string& root_cause() const { return chain_.back(); }

  // "context: cause: cause", the whole chain on one line.
  std::string to_string() const;
  // The outermost message, then every cause on the lines below it.
  std::string report() const;
  // The innermost error in its debug form: for a system error its kind,
  // code and message (Os { code: 2, kind: NotFound, message: "..." });
  // for others the kind and text. Context messages are not part of it.
  std::string debug() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
  std::error_code code_;
  std::error_code outer_code_;
  bool os_ = false;
  bool custom_ = false;
};

}  // namespace tarn

template <>
struct fmt::formatter<tarn::Error> : fmt::formatter<std::string_view> {
  auto format(const tarn::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

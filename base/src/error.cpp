#include "tarn/base/error.hpp"

#include "tarn/base/platform/system_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarn {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotConnected: return "NotConnected";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::HostUnreachable: return "HostUnreachable";
    case ErrorKind::CrossesDevices: return "CrossesDevices";
    case ErrorKind::FileTooLarge: return "FileTooLarge";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value that has no case above. The switch has no default, so a compiler can
  // warn when a new enumerator is left out.
  return "Other";
}

namespace {

// What an error of a kind says when it carries no text of its own.
std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::OutOfMemory: return "out of memory";
    // Kinds without a text here, such as ConnectionAborted or StorageFull, share this one.
    default: return "other error";
  }
}

}  // namespace

ErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
#ifdef EDQUOT  // not in the Windows C runtime
    case EDQUOT:
#endif
    case ENOSPC: return ErrorKind::StorageFull;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EFBIG: return ErrorKind::FileTooLarge;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    default: return ErrorKind::Uncategorized;
  }
}

// Sets neither os_ nor custom_, so debug() falls through to its last two forms for such an error.
Error Error::msg(std::string message, ErrorKind kind) {
  Error e;
  e.chain_.push_back(std::move(message));
  e.kind_ = kind;
  return e;
}

Error Error::io(std::error_code code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    // Errors of other categories keep their own text and have no errno.
    Error e;
    e.chain_.push_back(code.message());
    e.code_ = code;
    return e;
  }
  if (code.category() == std::system_category()) return from_system_error(code.value());
  return from_errno(code.value());
}

Error Error::from_errno(int code) {
  if constexpr (platform::kErrnoIsSystemError) return from_system_error(code);
  Error e;
  e.chain_.push_back(fmt::format("{} (os error {})", std::strerror(code), code));
  e.code_ = std::error_code(code, std::generic_category());
  e.kind_ = kind_from_errno(code);
  e.os_ = true;
  return e;
}

Error Error::from_system_error(int code) {
  Error e;
  e.chain_.push_back(fmt::format("{} (os error {})", platform::system_error_text(code), code));
  e.code_ = std::error_code(code, std::system_category());
  e.kind_ = platform::kind_of_system_error(code);
  e.os_ = true;
  return e;
}

// Call it directly after the failing call, since a library call in between may overwrite errno.
Error Error::last_os_error() { return from_errno(errno); }

Error Error::custom(ErrorKind kind, std::string message) {
  Error e;
  e.chain_.push_back(std::move(message));
  e.kind_ = kind;
  e.custom_ = true;
  return e;
}

Error Error::of_kind(ErrorKind kind) {
  Error e;
  e.chain_.emplace_back(kind_description(kind));
  e.kind_ = kind;
  return e;
}

// Consumes the error, so callers must use the returned value. outer_code_ belongs to the outermost
// message only: a new message without a code clears it, while code_, the kind and the flags still
// describe the root cause.
Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  outer_code_ = {};
  return std::move(*this);
}

Error Error::context(std::string message, std::error_code code) && {
  chain_.insert(chain_.begin(), std::move(message));
  outer_code_ = code;
  return std::move(*this);
}

// Attaches a code to the message that is outermost now; a later context() replaces or clears it.
Error Error::with_code(std::error_code code) && {
  outer_code_ = code;
  return std::move(*this);
}

// Works on a copy, so the original keeps its chain and its outer code.
Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

// Needs at least one message in the chain, which the factories provide. One message is printed
// alone and two without numbering. From three on, the causes are numbered from 0: the chain "a",
// "b", "c" prints "a", then "Caused by:" with "0: b" and "1: c".
std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    out += chain_[1];
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  }
  return out;
}

std::string Error::debug() const {
  if (os_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code_.value(),
                       kind_name(kind_),
                       code_.category() == std::system_category()
                           ? platform::system_error_text(code_.value())
                           : std::string(std::strerror(code_.value())));
  }
  if (custom_) {
    return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), chain_.back());
  }
  if (code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code_.value(),
                       kind_name(kind_), code_.message());
  }
  if (kind_ == ErrorKind::Other) return fmt::format("\"{}\"", chain_.back());
  return fmt::format("Kind({})", kind_name(kind_));
}

}  // namespace tarn

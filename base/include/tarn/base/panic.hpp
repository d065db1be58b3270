// Panics: fatal failures where the code cannot go on.
//
// `panic()` runs the process-wide panic hook on the panicking thread and
// then unwinds with a PanicUnwind. The unwind ends at a task boundary (the
// task ends, the process goes on) or at the main operation (exit status
// 101). Any other exception that reaches one of those boundaries is a panic
// too: the boundary runs the hook for it, with the exception's text as the
// message, or "Box<Any>" when it carries no text.
#pragma once

#include "tarn/base/error.hpp"
#include "tarn/base/result.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// Where a panic was raised. (std::source_location is not available with
// every compiler we build with; the builtins are.)
struct SourceLocation {
  const char* file;
  unsigned line;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

struct PanicSite {
  std::string file;
  unsigned line;
};

struct PanicInfo {
  std::string_view thread_name;
  std::string_view message;
  std::optional<PanicSite> site;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook. The default hook writes a report to
// standard error; after this call only `hook` runs.
void set_panic_hook(PanicHook hook);

// Thrown by panic() after the hook ran. Deliberately not a std::exception,
// so that code catching std::exception does not swallow a panic.
struct PanicUnwind {
  std::string message;
};

[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

// Unwraps a result or panics with "<message>: <debug form of the error>".
template <class T>
T expect(Result<T> result, std::string_view message,
         SourceLocation where = SourceLocation::current()) {
  if (!result) panic(fmt::format("{}: {}", message, result.error().debug()), where);
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// Called by task and main boundaries with the exception that reached them.
// A PanicUnwind already ran the hook; any other exception runs it now.
// Returns the panic's message.
std::string handle_escaped_exception(std::exception_ptr error);

// Names the calling thread. The name appears in crash texts ("unnamed" for
// a thread that was never named).
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace tarn

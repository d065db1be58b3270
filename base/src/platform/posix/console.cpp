#include "tarn/base/platform/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

namespace tarn::platform {

void prepare_console_program() { std::signal(SIGPIPE, SIG_IGN); }

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::optional<int> terminal_columns(std::FILE* stream) {
  winsize ws{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return int(ws.ws_col);
  return std::nullopt;
}

std::optional<int> terminal_lines(std::FILE* stream) {
  winsize ws{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return int(ws.ws_row);
  return std::nullopt;
}

}  // namespace tarn::platform

// The Windows console: SetConsoleOutputCP, SetConsoleCP, GetConsoleMode,
// SetConsoleMode with ENABLE_VIRTUAL_TERMINAL_PROCESSING,
// GetConsoleScreenBufferInfo, SetConsoleCtrlHandler; the C runtime's
// _get_osfhandle, _setmode and raise.
#include "tarn/base/platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>

namespace tarn::platform {

namespace {

// How long the console's handler holds Windows off after closing the
// window (or a log-off, or a shutdown) asked the program to stop: the
// program ends in order meanwhile, and Windows ends it anyway after its own
// few seconds.
constexpr DWORD kStopGraceMs = 10'000;

HANDLE console_of(std::FILE* stream) {
  int fd = ::_fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      // The C runtime maps Ctrl-Break to SIGBREAK, which nothing here
      // waits for: it ends the program as Ctrl-C does.
      std::raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning lets Windows end the process at once; the program ends
      // itself meanwhile (its exit ends this thread too).
      std::raise(SIGTERM);
      ::Sleep(kStopGraceMs);
      return TRUE;
    default:
      // Ctrl-C: the C runtime's handler turns it into SIGINT.
      return FALSE;
  }
}

}  // namespace

void prepare_console_program() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Lines end in "\n" as on every other system, also in pipes and files;
  // the console starts a new line at "\n" by itself.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  for (std::FILE* stream : {stdout, stderr}) {
    HANDLE h = console_of(stream);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
      ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool is_terminal(std::FILE* stream) {
  HANDLE h = console_of(stream);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  // A console without escape sequences (before Windows 10) gets plain
  // lines, as a pipe does.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::optional<int> terminal_columns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = console_of(stream);
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

std::optional<int> terminal_lines(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = console_of(stream);
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  int lines = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (lines <= 0) return std::nullopt;
  return lines;
}

}  // namespace tarn::platform

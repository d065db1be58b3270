// The terminal a console program writes to: whether there is one, how wide
// it is, and getting it ready for UTF-8 text and escape sequences.
#pragma once

#include <cstdio>
#include <optional>

namespace tarn::platform {

// Readies the process for a console program's life: POSIX systems ignore
// SIGPIPE (a closed reader is an error of the write, not the end of the
// process); Windows sets the console's output code page to UTF-8, turns on
// its virtual-terminal processing (escape sequences, in the classic
// console as in Windows Terminal) and turns closing the console window, a
// log-off and a shutdown into SIGTERM, for which the process then has the
// few seconds Windows allows to end in order.
void prepare_console_program();

// Whether `stream` is a terminal that takes escape sequences (on Windows, a
// console whose virtual-terminal processing is on).
bool is_terminal(std::FILE* stream);

// The width of the terminal behind `stream` in columns, when it is one.
std::optional<int> terminal_columns(std::FILE* stream);

// Its height in lines, when it is one.
std::optional<int> terminal_lines(std::FILE* stream);

}  // namespace tarn::platform

// What `tarn` says to the person at the terminal. Results go to standard
// output; progress, notices and errors to standard error. A status line
// (a countdown, "connecting…") is redrawn in place on a terminal and
// printed once otherwise. Safe to use from any thread.
#pragma once

#include "tarn/base/error.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::client {

class Console {
 public:
  // Colours are used on terminals, unless NO_COLOR is set; CLICOLOR_FORCE
  // turns them on elsewhere too (https://no-color.org, https://bixense.com/clicolors).
  Console(std::FILE* out, std::FILE* err);

  bool out_is_terminal() const { return out_tty_; }
  bool err_is_terminal() const { return err_tty_; }
  // Whether standard output should get ANSI colours.
  bool out_colors() const { return out_color_; }

  // A line on standard output.
  void out(std::string_view text);
  // A line on standard error.
  void note(std::string_view text);
  // "tarn: " and the error: its outermost message, then its causes, one
  // per line, and an optional hint.
  void error(const Error& error, std::string_view hint = {});
  // Replaces the status line (terminal) or prints it when it changed.
  void status(std::string_view text);
  // Ends the status line, leaving its last text (or removing it).
  void end_status(bool keep);

  // Styling for standard error's texts (plain when colours are off).
  std::string bold(std::string_view s) const { return wrap("1", s); }
  std::string green(std::string_view s) const { return wrap("32", s); }
  std::string yellow(std::string_view s) const { return wrap("33", s); }
  std::string red(std::string_view s) const { return wrap("31", s); }
  std::string dim(std::string_view s) const { return wrap("2", s); }

 private:
  std::string wrap(std::string_view code, std::string_view s) const;
  void clear_status_locked();

  std::mutex mutex_;
  std::FILE* out_;
  std::FILE* err_;
  bool out_tty_ = false;
  bool err_tty_ = false;
  bool out_color_ = false;
  bool err_color_ = false;
  bool status_shown_ = false;
  std::string last_status_;
};

}  // namespace tarn::client

#include "tarn/client/console.hpp"

#include "tarn/base/platform/console.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tarn::client {

namespace {
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}
void write_text(std::FILE* f, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

Console::Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {
  out_tty_ = platform::is_terminal(out);
  err_tty_ = platform::is_terminal(err);
  bool dumb = env_is("TERM", "dumb");
  bool forced = env_set("CLICOLOR_FORCE") && !env_is("CLICOLOR_FORCE", "0");
  bool allowed = !env_set("NO_COLOR");
  out_color_ = allowed && (forced || (out_tty_ && !dumb));
  err_color_ = allowed && (forced || (err_tty_ && !dumb));
}

std::string Console::wrap(std::string_view code, std::string_view s) const {
  if (!err_color_) return std::string(s);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

// The caller must hold mutex_.
void Console::clear_status_locked() {
  if (status_shown_ && err_tty_) {
    std::fputs("\r\x1b[K", err_);
    status_shown_ = false;
  }
}

void Console::out(std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_status_locked();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  // A status line on the same terminal is drawn again by its next update.
}

void Console::note(std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_status_locked();
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fputc('\n', err_);
  std::fflush(err_);
}

void Console::error(const Error& error, std::string_view hint) {
  std::string text = fmt::format("{} {}", red("tarn:"), error.message());
  const auto& chain = error.chain();
  for (std::size_t i = 1; i < chain.size(); ++i)
    text += fmt::format("\n  {} {}", dim("caused by:"), chain[i]);
  if (!hint.empty()) text += fmt::format("\n{}", hint);
  note(text);
}

void Console::status(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Written as the other lines are, whatever becomes of them: fmt::print
  // throws when the reader is gone (a closed pipe), and a line nobody
  // reads must not end the command nor keep it from its own end.
  if (err_tty_) {
    write_text(err_, fmt::format("\r\x1b[K{}", text));
    status_shown_ = true;
  } else if (text != last_status_) {
    write_text(err_, fmt::format("{}\n", text));
  }
  last_status_ = text;
  std::fflush(err_);
}

void Console::end_status(bool keep) {
  std::lock_guard lock(mutex_);
  if (err_tty_ && status_shown_) {
    std::fputs(keep ? "\n" : "\r\x1b[K", err_);
    status_shown_ = false;
  }
  // Forgetting the text lets the next status() print it again even if it is the same.
  last_status_.clear();
  std::fflush(err_);
}

}  // namespace tarn::client

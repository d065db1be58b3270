/*
 * Reports a failure through a replaceable hook, then unwinds by throwing PanicUnwind. The hook
 * runs before the throw, while the place of the failure is known; handle_escaped_exception turns
 * whatever reaches a boundary into a message. The hook is shared by all threads under hook_mutex,
 * while the thread name is kept per thread.
 */
#include "tarn/base/panic.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace tarn {

namespace {

thread_local std::string current_thread_name = "unnamed";

void default_hook(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' panicked at '{}'", info.thread_name, info.message);
  if (info.site) text += fmt::format(", {}:{}", info.site->file, info.site->line);
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::shared_mutex hook_mutex;
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

void run_hook(std::string_view message, std::optional<PanicSite> site) {
  // The hook is copied under the lock and called after its release, so a hook may itself call
  // set_panic_hook without deadlocking.
  PanicHook hook;
  {
    std::shared_lock lock(hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(PanicInfo{current_thread_name, message, std::move(site)});
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::unique_lock lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void panic(std::string message, SourceLocation where) {
  run_hook(message, PanicSite{where.file, where.line});
  throw PanicUnwind{std::move(message)};
}

// error must not be null, which std::rethrow_exception does not allow.
std::string handle_escaped_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanicUnwind& p) {
    // panic has already run the hook for this one; running it here would report it twice.
    return p.message;
  } catch (const std::exception& e) {
    std::string message = e.what();
    run_hook(message, std::nullopt);
    return message;
  } catch (...) {
    std::string message = "Box<Any>";
    run_hook(message, std::nullopt);
    return message;
  }
}

void set_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes; our own copy keeps the whole name.
  std::string kernel_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
  current_thread_name = std::move(name);
}

const std::string& thread_name() { return current_thread_name; }

}  // namespace tarn

#include "tarn/base/log.hpp"
#include "tarn/daemon/commands.hpp"

namespace tarn::daemon {

namespace {

inline constexpr std::string_view kTarget = "tarn_server::ipc::computers";

}  // namespace

Task<Result<std::string>> computers_command(const CommandContext& context) {
  auto list = context.computers->computers();
  if (!list) {
    TARN_WARN(kTarget, "failed to list computers: {}", list.error().to_string());
    co_return Error::msg("failed to list computers");
  }
  co_return config::paired_computers_json(*list);
}

Task<Result<std::string>> forget_computer_command(const CommandContext& context,
                                                  std::string_view which) {
  // The control server logs only the outermost message: the cause is
  // logged here, as load mounts does for "reload-mounts".
  auto fail = [which](const Error& cause) {
    TARN_WARN(kTarget, "failed to forget computer {}: {}", which, cause.to_string());
    return Error::msg("failed to forget computer");
  };
  auto forgotten = context.computers->forget(which);
  if (!forgotten) co_return fail(forgotten.error());
  // Its tunnels are already ended and it is off the list in memory: a
  // failure to write the list now leaves it forgotten until the daemon
  // restarts, and the owner is told so.
  auto saved = co_await rt::blocking([&] { return context.computers->save(); });
  if (!saved) co_return fail(saved.error());
  co_return std::string("ok");
}

}  // namespace tarn::daemon

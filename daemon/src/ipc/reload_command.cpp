#include "tarn/daemon/commands.hpp"
#include "tarn/daemon/mounts.hpp"

namespace tarn::daemon {

constexpr std::string_view kReloadTarget = "tarn_server::ipc::reload";

Task<Result<std::string>> reload_mounts_command(const CommandContext& context) {
  // Load mounts has logged the cause; the reply carries none.
  auto loaded = co_await load_mounts(context.paths, DAV_MOUNTS, kReloadTarget);
  if (!loaded) co_return Error::msg("failed to reload mounts");
  co_return std::string("ok");
}

}  // namespace tarn::daemon

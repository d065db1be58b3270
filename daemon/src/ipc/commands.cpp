#include "tarn/daemon/commands.hpp"

namespace tarn::daemon {

Task<Result<std::string>> run_command(const CommandContext& context, std::string request) {
  if (request == "reload-mounts") co_return co_await reload_mounts_command(context);
  if (request == "regenerate-keys") co_return co_await regenerate_keys_command(context);
  if (request == "pubkey") co_return co_await pubkey_command(context);
  if (request == "bundles") co_return co_await bundles_command(context);
  if (request == "icloud-bundles") co_return co_await icloud_bundles_command(context);
  if (request == "generate-config") co_return co_await generate_config_command(context);
  // After the app's commands, so that none of its texts changes meaning;
  // a pairing code begins "TA42~", which neither of these does.
  if (request == "computers") co_return co_await computers_command(context);
  if (std::string_view(request).starts_with(kForgetComputerPrefix)) {
    co_return co_await forget_computer_command(
        context, std::string_view(request).substr(kForgetComputerPrefix.size()));
  }
  co_return co_await pairing_code_command(context, request);
}

}  // namespace tarn::daemon

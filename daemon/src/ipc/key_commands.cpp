#include "tarn/base/file.hpp"
#include "tarn/base/log.hpp"
#include "tarn/daemon/commands.hpp"
#include "tarn/daemon/keypair_store.hpp"

namespace tarn::daemon {

namespace fs = std::filesystem;

namespace {

Task<Result<std::string>> regenerate(const fs::path& storage) {
  TARN_CO_CHECK((co_await rt::blocking([&] {
                  return ensure_directory(storage);
                })).context("failed to create storage directory"));
  // The old file stays until the new one is complete and takes its name:
  // a failure below leaves the daemon its identity on disk as in memory.
  auto path = key_file_path(storage);
  TARN_CO_TRY(auto keypair, generate_keys().context("failed to generate keys"));
  TARN_CO_TRY(auto json, encode_keypair(keypair).context("failed to serialize keypair! aborting"));
  TARN_CO_CHECK((co_await rt::blocking([&] {
                  return save_keypair(path, json);
                })).context("failed to save keypair! aborting"));
  std::string text = public_key_text(keypair);
  TARN_INFO("tarn_server::ipc::keys", "regenerated keys, new public key is {}", text);
  {
    // The swap is the last step: a failure above leaves the old keypair in
    // force.
    auto store = co_await keypair_store(storage).write();
    *store = std::move(keypair);
  }
  co_return text;
}

}  // namespace

Task<Result<std::string>> regenerate_keys_command(const CommandContext& context) {
  co_return (co_await regenerate(context.paths.storage)).context("failed to generate keys");
}

Task<Result<std::string>> pubkey_command(const CommandContext& context) {
  auto store = co_await keypair_store(context.paths.storage).read();
  co_return public_key_text(*store);
}

}  // namespace tarn::daemon

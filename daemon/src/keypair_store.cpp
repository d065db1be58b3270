#include "tarn/daemon/keypair_store.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/tunnel/noise_params.hpp"

#include <unistd.h>

namespace tarn::daemon {

namespace fs = std::filesystem;

fs::path key_file_path(const fs::path& storage) { return storage / "tarn.key"; }

Result<Keypair> generate_keys() { return tunnel::noise::generate_keypair(tunnel::noise_params()); }

Result<std::string> encode_keypair(const Keypair& keypair) {
  return config::KeypairHelper::copy_of(keypair.public_key, keypair.private_key).to_json();
}

Result<Keypair> decode_keypair(std::string_view text) {
  TARN_TRY(auto helper, config::KeypairHelper::from_json(text));
  // A key of another length would be taken here and refused by the first
  // handshake, on every connection and after every restart: such a file is
  // as unusable as one that is not JSON.
  if (helper.private_key.size() != tunnel::noise::DHLEN) {
    return Error::custom(ErrorKind::InvalidData,
                         fmt::format("private key of {} bytes, not {}", helper.private_key.size(),
                                     tunnel::noise::DHLEN));
  }
  if (helper.public_key.size() != tunnel::noise::DHLEN) {
    return Error::custom(ErrorKind::InvalidData,
                         fmt::format("public key of {} bytes, not {}", helper.public_key.size(),
                                     tunnel::noise::DHLEN));
  }
  return Keypair(std::move(helper.private_key), std::move(helper.public_key));
}

std::string public_key_text(const Keypair& keypair) {
  return config::Base64::encode(keypair.public_key);
}

fs::path key_file_temp_path(const fs::path& key_file) { return replacing_temp_path(key_file); }

Result<void> save_keypair(const fs::path& path, std::string_view json) {
  // Until the rename the old file is whole, so a failed save never leaves
  // the daemon without its identity. A failure to make the rename durable
  // is not reported: the file is in place and in use, and a caller told
  // "failed" would keep the old keypair in memory while the file holds the
  // new one.
  return replace_file(path, json, 0600);
}

Keypair load_or_create_keypair(const fs::path& storage) {
  if (auto made = ensure_directory(storage); !made) {
    panic(fmt::format("failed to create storage directory: {}", made.error().debug()));
  }
  auto path = key_file_path(storage);
  // What a save cut short by the end of the process left beside the key.
  ::unlink(key_file_temp_path(path).c_str());
  // Missing, unreadable and unusable files are all replaced, silently.
  if (auto text = read_file(path)) {
    if (auto keypair = decode_keypair(*text)) return std::move(keypair).value();
  }
  auto keypair = generate_keys();
  if (!keypair) panic(fmt::format("failed to generate keys: {}", keypair.error().to_string()));
  auto json = encode_keypair(*keypair);
  if (!json) panic(fmt::format("failed to serialize keypair: {}", json.error().to_string()));
  auto saved = save_keypair(path, *json);
  if (!saved) panic(fmt::format("failed to save keypair: {}", saved.error().debug()));
  return std::move(keypair).value();
}

RwLock<Keypair>& keypair_store(const fs::path& storage) {
  return KEYPAIR.get_or_init([&] { return load_or_create_keypair(storage); });
}

}  // namespace tarn::daemon

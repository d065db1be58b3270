#include "tarn/client/identity.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/platform/files.hpp"
#include "tarn/client/profile.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <cerrno>

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

// The record is some 100 bytes; a larger file is not one.
constexpr std::size_t kMaxIdentityBytes = 4096;

Error damaged(const fs::path& path, Error cause) {
  return std::move(cause).context(
      fmt::format("this computer's key file {} is damaged", path.string()), IdentityErrc::damaged);
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tarn.client.identity"; }
  std::string message(int value) const override {
    switch (static_cast<IdentityErrc>(value)) {
      case IdentityErrc::damaged: return "the key file is damaged";
      case IdentityErrc::exposed: return "others can read or change the key file";
    }
    return "unknown";
  }
};

Result<Identity> parse(const fs::path& path, std::string_view text) {
  auto record = config::KeypairHelper::from_json(text);
  if (!record) return damaged(path, std::move(record).error());
  auto derived = tunnel::noise::public_key_of(record->private_key);
  if (!derived) return damaged(path, std::move(derived).error());
  if (record->public_key.size() != derived->size() ||
      CRYPTO_memcmp(record->public_key.data(), derived->data(), derived->size()) != 0) {
    return damaged(path, Error::msg("its public key does not belong to its private key",
                                    ErrorKind::InvalidData));
  }
  Identity identity;
  identity.keys = tunnel::noise::Keypair(std::move(record->private_key),
                                         std::move(record->public_key));
  identity.path = path;
  return identity;
}

}  // namespace

const std::error_category& identity_category() {
  static const Category category;
  return category;
}

std::string identity_hint(const Error& error) {
  auto code = error.outer_code();
  if (code == IdentityErrc::damaged) {
    return "tarn does not replace it: a new key would unpair this computer from every device.\n"
           "Put back a copy of it if you have one; otherwise move it away and pair each device\n"
           "again (tarn pair).";
  }
  if (code == IdentityErrc::exposed) {
    return "Make it yours alone (chmod 600 FILE). If others may have read it, move it away and\n"
           "pair each device again (tarn pair): whoever has it can pass for this computer.";
  }
  return {};
}

std::string Identity::fingerprint() const { return tunnel::key_fingerprint(keys.public_key); }

Result<std::optional<Identity>> read_identity(const fs::path& profile_dir) {
  auto path = profile_dir / kIdentityFile;
  auto read = platform::read_private_file(path, kMaxIdentityBytes);
  if (!read) {
    auto error = std::move(read).error();
    switch (error.kind()) {
      case ErrorKind::NotFound: return std::optional<Identity>();
      case ErrorKind::InvalidData: return damaged(path, std::move(error));
      case ErrorKind::FileTooLarge:
        return damaged(path,
                       Error::msg("it is far larger than a key file", ErrorKind::InvalidData));
      case ErrorKind::PermissionDenied:
        if (!error.code()) {
          // As ssh does with private keys: a key that others can read is
          // theirs to connect with as this computer.
          return std::move(error).context(
              fmt::format("others can read or change this computer's key file {}", path.string()),
              IdentityErrc::exposed);
        }
        [[fallthrough]];
      default: return std::move(error).context(fmt::format("failed to open {}", path.string()));
    }
  }
  auto text = std::move(read).value();
  TARN_TRY(auto identity, parse(path, text));
  tunnel::noise::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return std::optional<Identity>(std::move(identity));
}

Result<Identity> load_or_create_identity(const fs::path& profile_dir) {
  TARN_TRY(auto existing, read_identity(profile_dir));
  if (existing) return std::move(*existing);
  TARN_CHECK(make_profile_dir(profile_dir));
  auto keys = tunnel::noise::generate_keypair(tunnel::noise_params());
  if (!keys) return std::move(keys).error().context("failed to make this computer's key");
  auto text = config::KeypairHelper::copy_of(keys->public_key, keys->private_key).to_json();
  auto path = profile_dir / kIdentityFile;
  // Put in place only when there is none: a second tarn that made a key at
  // the same moment takes the one that got there first.
  auto made = platform::create_private_file(path, text);
  tunnel::noise::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!made) return std::move(made).error();
  if (!*made) {
    TARN_TRY(auto there, read_identity(profile_dir));
    if (!there) return Error::msg(fmt::format("{} vanished as it was made", path.string()));
    return std::move(*there);
  }
  Identity identity;
  identity.keys = std::move(keys).value();
  identity.path = path;
  return identity;
}

}  // namespace tarn::client

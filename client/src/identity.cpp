#include "tarn/client/identity.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"
#include "tarn/client/profile.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/pairing_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Non-blocking, so that a FIFO in its place fails below instead of
  // waiting for a writer; links are followed, as for any key file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Identity>();
    return Error::last_os_error().context(fmt::format("failed to open {}", path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error::last_os_error().context(fmt::format("failed to read {}", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return damaged(path, Error::msg("it is not a plain file", ErrorKind::InvalidData));
  }
  if ((st.st_mode & 077) != 0) {
    // As ssh does with private keys: a key that others can read is theirs
    // to connect with as this computer.
    return Error::msg(fmt::format("its mode is {:04o}", st.st_mode & 07777),
                      ErrorKind::PermissionDenied)
        .context(fmt::format("others can read or change this computer's key file {}",
                             path.string()),
                 IdentityErrc::exposed);
  }
  std::string text;
  char buf[1024];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error::last_os_error().context(fmt::format("failed to read {}", path.string()));
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    if (text.size() > kMaxIdentityBytes) {
      return damaged(path, Error::msg("it is far larger than a key file", ErrorKind::InvalidData));
    }
  }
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
  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));  // mode 0600
  if (!fd) {
    return Error::last_os_error().context(
        fmt::format("failed to create a file in {}", profile_dir.string()));
  }
  auto written = write_all(fd.get(), text);
  tunnel::noise::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (written && ::fsync(fd.get()) != 0) written = Error::last_os_error();
  fd.reset();
  // link() puts the file in place only when there is none: a second tarn
  // that made a key at the same moment takes the one that got there first.
  bool lost_race = false;
  if (written && ::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      lost_race = true;
    } else {
      written = Error::last_os_error();
    }
  }
  ::unlink(temp.c_str());
  if (!written)
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  if (lost_race) {
    TARN_TRY(auto there, read_identity(profile_dir));
    if (!there) return Error::msg(fmt::format("{} vanished as it was made", path.string()));
    return std::move(*there);
  }
  // The folder's entry is on disk too, so that the key outlives a crash.
  if (UniqueFd dir(::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  Identity identity;
  identity.keys = std::move(keys).value();
  identity.path = path;
  return identity;
}

}  // namespace tarn::client

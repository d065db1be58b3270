#include "tarn/daemon/keypair_store.hpp"

#include "tarn/base/fd.hpp"
#include "tarn/base/file.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/tunnel/noise_params.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

fs::path key_file_temp_path(const fs::path& key_file) {
  fs::path temp = key_file;
  temp += ".new";
  return temp;
}

namespace {

// The new content in a file of its own, on disk before it takes the key
// file's name.
Result<void> write_temp(const fs::path& temp, std::string_view json) {
  // O_EXCL and O_NOFOLLOW: whatever lay at this name (a leftover, or a
  // link somebody planted) was unlinked above and is never written through.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error::last_os_error();
  Result<void> result;
  // The creation mask may have taken bits away, never added any; this
  // makes it exactly owner read and write.
  if (::fchmod(fd.get(), 0600) != 0) result = Error::last_os_error();
  if (result) result = write_all(fd.get(), json);
  if (result && ::fsync(fd.get()) != 0) result = Error::last_os_error();
  auto closed = fd.close();
  if (result) result = std::move(closed);
  return result;
}

}  // namespace

Result<void> save_keypair(const fs::path& path, std::string_view json) {
  // Written beside the key file and renamed over it: until the rename the
  // old file is whole, so a failed save never leaves the daemon without
  // its identity, and the rename replaces a symbolic link at `path`
  // instead of writing to where it points.
  auto temp = key_file_temp_path(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::last_os_error();
  auto written = write_temp(temp, json);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Error::last_os_error();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The new name on disk too. A failure here is not reported: the file is
  // in place and in use, and a caller told "failed" would keep the old
  // keypair in memory while the file holds the new one.
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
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

/*
 * Keeps the daemon's keypair as JSON in a file under the storage folder and, once loaded, in a
 * shared store behind a read-write lock. The store is filled from the file or, when that gives no
 * usable pair, from a new one that is saved before it is handed out. Saving and encoding report
 * failures to their caller, but while the store is being filled such a failure panics.
 */
#include "tarn/daemon/keys.hpp"

#include "tarn/base/file.hpp"
#include "tarn/base/panic.hpp"
#include "tarn/config/keypair.hpp"
#include "tarn/tunnel/lib.hpp"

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
  // Keypair takes the private key first, while copy_of above takes the public one first; keep each
  // order when editing.
  return Keypair(std::move(helper.private_key), std::move(helper.public_key));
}

std::string public_key_text(const Keypair& keypair) {
  return config::Base64::encode(keypair.public_key);
}

Result<void> save_keypair(const fs::path& path, std::string_view json) {
  // A new file is made private from its first byte; an existing one is
  // truncated and made private too, whatever its mode was.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // With O_NOFOLLOW, a symbolic link as the last part of the path fails here instead of being
  // written through.
  if (fd < 0) return Error::last_os_error();
  Result<void> result;
  if (::fchmod(fd, 0600) != 0) result = Error::last_os_error();
  std::size_t done = 0;
  // write() may take fewer bytes than asked: if 120 of 200 are taken, the next call starts at
  // offset 120 with 80 left. An interrupted call is repeated, and any other error ends the loop.
  while (result && done < json.size()) {
    ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Error::last_os_error();
    if (n == 0) result = Error::of_kind(ErrorKind::WriteZero);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // Close runs after a failure too, so the descriptor is not leaked; its own error counts only if
  // nothing failed earlier.
  if (::close(fd) != 0 && result) result = Error::last_os_error();
  return result;
}

namespace {

Keypair load_or_create(const fs::path& storage) {
  std::error_code ec;
  if (!fs::is_directory(storage, ec)) {
    fs::create_directories(storage, ec);
    if (ec) panic(fmt::format("failed to create storage directory: {}", Error::io(ec).debug()));
  }
  auto path = key_file_path(storage);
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

}  // namespace

RwLock<Keypair>& keypair_store(const fs::path& storage) {
  return KEYPAIR.get_or_init([&] { return load_or_create(storage); });
}

}  // namespace tarn::daemon

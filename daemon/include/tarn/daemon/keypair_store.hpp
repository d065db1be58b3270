// The daemon's static keypair: `KEYPAIR` in memory, "tarn.key" on disk.
//
// The first use loads the key file or, when there is no usable one, makes a
// new keypair and writes the file. Readers (the accept loop, "pubkey",
// "generate-config", pairing) take the shared lock; "regenerate-keys" swaps
// the keypair under the exclusive lock.
#pragma once

#include "tarn/base/once.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/tunnel/noise/keys.hpp"

#include <filesystem>
#include <string>

namespace tarn::daemon {

using tunnel::noise::Keypair;

inline OnceCell<RwLock<Keypair>> KEYPAIR;

// The first use of KEYPAIR: load-or-create, blocking, on the calling thread.
// Panics with "failed to create storage directory", "failed to generate
// keys", "failed to serialize keypair" or "failed to save keypair".
RwLock<Keypair>& keypair_store(const std::filesystem::path& storage);

// What that first use runs: the keypair of the key file in `storage`, or a
// new one written there when the file is missing, unreadable or unusable.
Keypair load_or_create_keypair(const std::filesystem::path& storage);

// The key file operations, shared with "regenerate-keys".
std::filesystem::path key_file_path(const std::filesystem::path& storage);
Result<Keypair> generate_keys();
Result<std::string> encode_keypair(const Keypair& keypair);
// Fails (InvalidData) for text that is no key file record and for keys
// that are not the Diffie-Hellman function's length.
Result<Keypair> decode_keypair(std::string_view text);
// Puts `json` at `path`, readable and writable by its owner only: written
// to key_file_temp_path(path) and renamed over `path`, so a failure leaves
// the old file whole (and no temporary behind), and a symbolic link at
// `path` is replaced, never written through.
Result<void> save_keypair(const std::filesystem::path& path, std::string_view json);
std::filesystem::path key_file_temp_path(const std::filesystem::path& key_file);

// The public key in its text form (URL-safe base64, no padding).
std::string public_key_text(const Keypair& keypair);

}  // namespace tarn::daemon

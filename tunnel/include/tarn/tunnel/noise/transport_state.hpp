// The state after a finished handshake: one cipher state per direction
// (Noise section 5.3, after Split()).
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/cipher_state.hpp"
#include "tarn/tunnel/noise/params.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarn::tunnel::noise {

class TransportState {
 public:
  TransportState(CipherState send, CipherState receive, bool initiator,
                 const std::array<std::uint8_t, HASHLEN>& handshake_hash,
                 std::optional<std::array<std::uint8_t, DHLEN>> remote_static);
  TransportState(TransportState&&) noexcept = default;
  TransportState& operator=(TransportState&&) noexcept = default;

  // Encrypts one transport message into `out` (room for payload.size() +
  // TAGLEN; `out` may start exactly at `payload`). Fails with "message too
  // long" when the message would exceed MAX_MESSAGE_LEN, "buffer too
  // small" or "nonce exhausted". Returns the message length.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out);
  // Decrypts one transport message into `out` (room for message.size() -
  // TAGLEN; may run in place). Fails with "message too long",
  // "decryption failed", "buffer too small" or "nonce exhausted". Returns
  // the payload length.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                   std::span<std::uint8_t> out);

  bool is_initiator() const { return initiator_; }
  std::span<const std::uint8_t, HASHLEN> handshake_hash() const { return handshake_hash_; }
  const std::optional<std::array<std::uint8_t, DHLEN>>& remote_static() const {
    return remote_static_;
  }

  CipherState& sending() { return send_; }
  CipherState& receiving() { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
  bool initiator_;
  std::array<std::uint8_t, HASHLEN> handshake_hash_;
  std::optional<std::array<std::uint8_t, DHLEN>> remote_static_;
};

}  // namespace tarn::tunnel::noise

#include "tarn/tunnel/noise/transport_state.hpp"

namespace tarn::tunnel::noise {

TransportState::TransportState(CipherState send, CipherState receive, bool initiator,
                               const std::array<std::uint8_t, HASHLEN>& handshake_hash,
                               std::optional<std::array<std::uint8_t, DHLEN>> remote_static)
    : send_(std::move(send)),
      receive_(std::move(receive)),
      initiator_(initiator),
      handshake_hash_(handshake_hash),
      remote_static_(remote_static) {}

Result<std::size_t> TransportState::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
  if (payload.size() + TAGLEN > MAX_MESSAGE_LEN) return Error::msg("message too long");
  return send_.encrypt_with_ad({}, payload, out);
}

Result<std::size_t> TransportState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> out) {
  if (message.size() > MAX_MESSAGE_LEN) return Error::msg("message too long");
  return receive_.decrypt_with_ad({}, message, out);
}

}  // namespace tarn::tunnel::noise

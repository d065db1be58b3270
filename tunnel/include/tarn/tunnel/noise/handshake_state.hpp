// HandshakeState (Noise section 5.3) for the patterns of params.hpp, in
// either role.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/tunnel/noise/dh.hpp"
#include "tarn/tunnel/noise/keys.hpp"
#include "tarn/tunnel/noise/params.hpp"
#include "tarn/tunnel/noise/symmetric_state.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tarn::tunnel::noise {

class HandshakeState {
 public:
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // How far the handshake is, named after its last completed step. Each
  // message step's value is the number of messages done; a pattern with
  // fewer messages finishes at its last. The tokens are those of the
  // tunnel's Noise_XK.
  enum class Step : std::uint8_t {
    // Initialize(): the prologue and the pre-message keys mixed in
    // (`<- s`: the responder's static key, known to the initiator).
    Initialized = 0,
    // `-> e, es`: the initiator's ephemeral key, and the first key from it
    // and the responder's static key.
    FirstMessage = 1,
    // `<- e, ee`: the responder's ephemeral key, and the key from both
    // ephemeral keys.
    SecondMessage = 2,
    // `-> s, se`: the initiator's static key, encrypted, and the key from
    // it and the responder's ephemeral key.
    ThirdMessage = 3,
    // A message failed after it began to change the state (a random
    // source, Diffie-Hellman or decryption failure): nothing more can be
    // done with it.
    Failed,
  };

  Step step() const { return step_; }
  bool is_initiator() const { return initiator_; }
  // Every message of the pattern has been written or read.
  bool is_finished() const { return messages_done() == pattern_->message_count; }
  // The next message is ours to write.
  bool is_my_turn() const {
    return !is_finished() && step_ != Step::Failed && ((messages_done() % 2 == 0) == initiator_);
  }

  // Writes the next handshake message, carrying `payload`, into `out` and
  // returns its length. Fails without changing the state when the message
  // would exceed MAX_MESSAGE_LEN ("message too long") or `out` ("buffer
  // too small"), when it is not our turn ("not our turn") or the handshake
  // is over ("handshake finished"). A failure after the first token (a
  // random source or Diffie-Hellman failure) leaves the state unusable:
  // every later call fails with "handshake failed".
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out);
  // Reads the next handshake message and writes its payload into
  // `payload_out`, returning the payload length. A message that is too
  // short ("message too short"), too long ("message too long") or whose
  // payload does not fit `payload_out` ("buffer too small") is refused
  // without changing the state; one that fails to decrypt
  // ("decryption failed") or carries an unusable key ("invalid remote
  // public key") leaves the state unusable, as section 5.3 requires.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                   std::span<std::uint8_t> payload_out);

  // h: after the last message, the handshake hash of section 11.2.
  std::span<const std::uint8_t, HASHLEN> handshake_hash() const {
    return symmetric_.handshake_hash();
  }
  // The peer's static public key, once known.
  const std::optional<std::array<std::uint8_t, DHLEN>>& remote_static() const { return rs_; }

  // Split() into the transport state. Fails with "handshake not finished"
  // before the last message or "handshake failed" after a failure.
  Result<TransportState> into_transport_mode() &&;

 private:
  friend class Builder;
  HandshakeState(const HandshakePattern* pattern, bool initiator, SymmetricState symmetric);

  // The keys one message brings, held apart until the whole message has
  // been written or verified.
  struct MessageKeys;

  // The messages written or read; a failed state counts none more.
  std::uint8_t messages_done() const {
    return step_ == Step::Failed ? std::uint8_t{0xff} : static_cast<std::uint8_t>(step_);
  }
  Result<void> check_turn(bool writing) const;
  // The length of the next message for a payload of `payload_len` bytes.
  std::size_t message_length(std::size_t payload_len) const;
  Result<void> mix_dh(Token token, MessageKeys& keys);
  Result<void> write_tokens(std::span<std::uint8_t> out, std::size_t& pos, MessageKeys& keys);
  Result<void> read_tokens(std::span<const std::uint8_t> message, std::size_t& pos,
                           MessageKeys& keys);
  // Takes in a message's keys once it has been written or verified whole.
  void commit(MessageKeys keys);

  const HandshakePattern* pattern_;
  bool initiator_;
  Step step_ = Step::Initialized;
  SymmetricState symmetric_;
  std::optional<DhKey> s_;
  std::optional<DhKey> e_;
  std::optional<std::array<std::uint8_t, DHLEN>> rs_;
  std::optional<std::array<std::uint8_t, DHLEN>> re_;
  std::optional<Secret<DHLEN>> fixed_ephemeral_;
};

// Builds a handshake state. The builder keeps views of the bytes it is
// given: they must outlive the call to build_initiator/build_responder.
class Builder {
 public:
  explicit Builder(NoiseParams params) : params_(std::move(params)) {}

  Builder& prologue(std::span<const std::uint8_t> prologue);
  // The local static private key (the public key is derived from it, at
  // the cost of one scalar multiplication).
  Builder& local_private_key(std::span<const std::uint8_t> key);
  // The local static keypair as stored: the public key is taken as it is.
  // One that does not belong to the private key fails every handshake.
  Builder& local_keypair(std::span<const std::uint8_t> private_key,
                         std::span<const std::uint8_t> public_key);
  // A static key loaded once for many handshakes: the cheapest form.
  Builder& local_static_key(StaticKey key);
  // The peer's static public key, known in advance (K, I and the responder
  // key of XK, IK, NK, KK).
  Builder& remote_public_key(std::span<const std::uint8_t> key);
  // Uses this private key instead of a random one for the local ephemeral
  // key. Only test vectors need it.
  Builder& fixed_ephemeral_key(std::span<const std::uint8_t> key);

  // Fail with "local static key required" or "remote static key required"
  // when the pattern needs a key that was not given, and with "invalid
  // private key length" or "invalid public key length" for keys that are
  // not DHLEN bytes.
  Result<HandshakeState> build_initiator() const { return build(true); }
  Result<HandshakeState> build_responder() const { return build(false); }

 private:
  Result<HandshakeState> build(bool initiator) const;

  NoiseParams params_;
  std::span<const std::uint8_t> prologue_;
  std::optional<std::span<const std::uint8_t>> local_private_;
  std::optional<std::span<const std::uint8_t>> local_public_;
  std::optional<StaticKey> local_static_;
  std::optional<std::span<const std::uint8_t>> remote_public_;
  std::optional<std::span<const std::uint8_t>> fixed_ephemeral_;
};

}  // namespace tarn::tunnel::noise

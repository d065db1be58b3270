#include "tarn/tunnel/noise/handshake_state.hpp"

#include <algorithm>

namespace tarn::tunnel::noise {

using PublicKey = std::array<std::uint8_t, DHLEN>;

struct HandshakeState::MessageKeys {
  explicit MessageKeys(HandshakeState& state) : before(state) {}

  // The keys known before the message; the message's own are looked up
  // first.
  HandshakeState& before;
  std::optional<DhKey> e;
  std::optional<PublicKey> re;
  std::optional<PublicKey> rs;
  // The message used the fixed ephemeral key, which is then spent.
  bool fixed_ephemeral_used = false;

  std::optional<DhKey>& local_e() { return e ? e : before.e_; }
  const std::optional<PublicKey>& remote_e() const { return re ? re : before.re_; }
  const std::optional<PublicKey>& remote_s() const { return rs ? rs : before.rs_; }
};

HandshakeState::HandshakeState(const HandshakePattern* pattern, bool initiator,
                               SymmetricState symmetric)
    : pattern_(pattern), initiator_(initiator), symmetric_(std::move(symmetric)) {}

Result<void> HandshakeState::check_turn(bool writing) const {
  if (step_ == Step::Failed) return Error::msg("handshake failed");
  if (is_finished()) return Error::msg("handshake finished");
  if (is_my_turn() != writing) return Error::msg("not our turn");
  return {};
}

std::size_t HandshakeState::message_length(std::size_t payload_len) const {
  bool has_key = symmetric_.has_key();
  std::size_t len = 0;
  for (Token t : pattern_->messages[messages_done()]) {
    if (t == Token::E) {
      len += DHLEN;
    } else if (t == Token::S) {
      len += DHLEN + (has_key ? TAGLEN : 0);
    } else {
      has_key = true;
    }
  }
  return len + payload_len + (has_key ? TAGLEN : 0);
}

Result<void> HandshakeState::mix_dh(Token token, MessageKeys& keys) {
  std::optional<DhKey>* local = nullptr;
  const std::optional<PublicKey>* remote = nullptr;
  switch (token) {
    case Token::EE: local = &keys.local_e(), remote = &keys.remote_e(); break;
    case Token::ES:
      initiator_ ? (local = &keys.local_e(), remote = &keys.remote_s())
                 : (local = &s_, remote = &keys.remote_e());
      break;
    case Token::SE:
      initiator_ ? (local = &s_, remote = &keys.remote_e())
                 : (local = &keys.local_e(), remote = &keys.remote_s());
      break;
    case Token::SS: local = &s_, remote = &keys.remote_s(); break;
    case Token::E:
    case Token::S: return Error::msg("not a dh token");
  }
  if (!local->has_value() || !remote->has_value()) return Error::msg("missing key");
  TARN_TRY(Secret<DHLEN> shared, (*local)->dh(**remote));
  symmetric_.mix_key(shared.span());
  return {};
}

Result<void> HandshakeState::write_tokens(std::span<std::uint8_t> out, std::size_t& pos,
                                          MessageKeys& keys) {
  for (Token t : pattern_->messages[messages_done()]) {
    if (t == Token::E) {
      if (fixed_ephemeral_) {
        TARN_TRY(DhKey key, DhKey::from_private(fixed_ephemeral_->span()));
        keys.e.emplace(std::move(key));
        keys.fixed_ephemeral_used = true;
      } else {
        TARN_TRY(DhKey key, DhKey::generate());
        keys.e.emplace(std::move(key));
      }
      auto pub = keys.e->public_key();
      std::copy(pub.begin(), pub.end(), out.begin() + pos);
      pos += DHLEN;
      symmetric_.mix_hash(pub);
    } else if (t == Token::S) {
      TARN_TRY(std::size_t n, symmetric_.encrypt_and_hash(s_->public_key(), out.subspan(pos)));
      pos += n;
    } else {
      TARN_CHECK(mix_dh(t, keys));
    }
  }
  return {};
}

void HandshakeState::commit(MessageKeys keys) {
  if (keys.e) e_ = std::move(keys.e);
  if (keys.re) re_ = keys.re;
  if (keys.rs) rs_ = keys.rs;
  if (keys.fixed_ephemeral_used) fixed_ephemeral_.reset();
  step_ = static_cast<Step>(messages_done() + 1);
}

Result<std::size_t> HandshakeState::write_message(std::span<const std::uint8_t> payload,
                                                  std::span<std::uint8_t> out) {
  TARN_CHECK(check_turn(true));
  std::size_t len = message_length(payload.size());
  if (len > MAX_MESSAGE_LEN) return Error::msg("message too long");
  if (len > out.size()) return Error::msg("buffer too small");

  MessageKeys keys(*this);
  std::size_t pos = 0;
  auto done = write_tokens(out, pos, keys);
  if (done) {
    auto n = symmetric_.encrypt_and_hash(payload, out.subspan(pos));
    if (n)
      pos += *n;
    else
      done = std::move(n).error();
  }
  if (!done) {
    // The hash and chaining key have taken in part of the message: the
    // state cannot go on, whatever the keys.
    step_ = Step::Failed;
    return std::move(done).error();
  }
  commit(std::move(keys));
  return pos;
}

Result<void> HandshakeState::read_tokens(std::span<const std::uint8_t> message, std::size_t& pos,
                                         MessageKeys& keys) {
  for (Token t : pattern_->messages[messages_done()]) {
    if (t == Token::E) {
      keys.re.emplace();
      std::copy_n(message.begin() + pos, DHLEN, keys.re->begin());
      pos += DHLEN;
      symmetric_.mix_hash(*keys.re);
    } else if (t == Token::S) {
      std::size_t len = DHLEN + (symmetric_.has_key() ? TAGLEN : 0);
      PublicKey key;
      TARN_CHECK(symmetric_.decrypt_and_hash(message.subspan(pos, len), key));
      keys.rs = key;
      pos += len;
    } else {
      TARN_CHECK(mix_dh(t, keys));
    }
  }
  return {};
}

Result<std::size_t> HandshakeState::read_message(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> payload_out) {
  TARN_CHECK(check_turn(false));
  if (message.size() > MAX_MESSAGE_LEN) return Error::msg("message too long");
  std::size_t overhead = message_length(0);
  if (message.size() < overhead) return Error::msg("message too short");
  if (message.size() - overhead > payload_out.size()) return Error::msg("buffer too small");

  // The peer's keys count only once the whole message, payload and all,
  // has decrypted: a key from a message that failed is never taken in.
  MessageKeys keys(*this);
  std::size_t pos = 0;
  std::size_t payload_len = 0;
  auto done = read_tokens(message, pos, keys);
  if (done) {
    auto n = symmetric_.decrypt_and_hash(message.subspan(pos), payload_out);
    if (n)
      payload_len = *n;
    else
      done = std::move(n).error();
  }
  if (!done) {
    step_ = Step::Failed;
    return std::move(done).error();
  }
  commit(std::move(keys));
  return payload_len;
}

Result<TransportState> HandshakeState::into_transport_mode() && {
  if (step_ == Step::Failed) return Error::msg("handshake failed");
  if (!is_finished()) return Error::msg("handshake not finished");
  std::array<std::uint8_t, HASHLEN> h;
  std::copy(handshake_hash().begin(), handshake_hash().end(), h.begin());
  auto [c1, c2] = symmetric_.split();
  if (initiator_) return TransportState(std::move(c1), std::move(c2), true, h, rs_);
  return TransportState(std::move(c2), std::move(c1), false, h, rs_);
}

Builder& Builder::prologue(std::span<const std::uint8_t> prologue) {
  prologue_ = prologue;
  return *this;
}

Builder& Builder::local_private_key(std::span<const std::uint8_t> key) {
  local_private_ = key;
  local_public_.reset();
  local_static_.reset();
  return *this;
}

Builder& Builder::local_keypair(std::span<const std::uint8_t> private_key,
                                std::span<const std::uint8_t> public_key) {
  local_private_ = private_key;
  local_public_ = public_key;
  local_static_.reset();
  return *this;
}

Builder& Builder::local_static_key(StaticKey key) {
  local_static_ = std::move(key);
  local_private_.reset();
  local_public_.reset();
  return *this;
}

Builder& Builder::remote_public_key(std::span<const std::uint8_t> key) {
  remote_public_ = key;
  return *this;
}

Builder& Builder::fixed_ephemeral_key(std::span<const std::uint8_t> key) {
  fixed_ephemeral_ = key;
  return *this;
}

Result<HandshakeState> Builder::build(bool initiator) const {
  const HandshakePattern* pattern = params_.pattern;
  if (pattern == nullptr) return Error::msg("unknown handshake pattern");
  const TokenList& local_pre = initiator ? pattern->initiator_pre : pattern->responder_pre;
  const TokenList& remote_pre = initiator ? pattern->responder_pre : pattern->initiator_pre;
  if (local_pre.contains(Token::E) || remote_pre.contains(Token::E)) {
    return Error::msg("ephemeral pre-messages are not supported");
  }
  bool sends_static = local_pre.contains(Token::S);
  for (std::uint8_t i = initiator ? 0 : 1; i < pattern->message_count; i += 2) {
    sends_static = sends_static || pattern->messages[i].contains(Token::S);
  }

  HandshakeState state(pattern, initiator, SymmetricState(params_.name));
  if (local_static_) {
    state.s_.emplace(DhKey::from_static(*local_static_));
  } else if (local_private_) {
    TARN_TRY(DhKey key, local_public_ ? DhKey::from_keypair(*local_private_, *local_public_)
                                      : DhKey::from_private(*local_private_));
    state.s_.emplace(std::move(key));
  } else if (sends_static) {
    return Error::msg("local static key required");
  }
  if (remote_public_) {
    if (remote_public_->size() != DHLEN) return Error::msg("invalid public key length");
    state.rs_.emplace();
    std::copy(remote_public_->begin(), remote_public_->end(), state.rs_->begin());
  } else if (remote_pre.contains(Token::S)) {
    return Error::msg("remote static key required");
  }
  if (fixed_ephemeral_) {
    if (fixed_ephemeral_->size() != DHLEN) return Error::msg("invalid private key length");
    state.fixed_ephemeral_.emplace(
        std::span<const std::uint8_t, DHLEN>(fixed_ephemeral_->data(), DHLEN));
  }

  // Section 5.3, Initialize(): the prologue, then the pre-message keys,
  // the initiator's first.
  state.symmetric_.mix_hash(prologue_);
  if (pattern->initiator_pre.contains(Token::S)) {
    state.symmetric_.mix_hash(initiator ? state.s_->public_key()
                                        : std::span<const std::uint8_t>(*state.rs_));
  }
  if (pattern->responder_pre.contains(Token::S)) {
    state.symmetric_.mix_hash(initiator ? std::span<const std::uint8_t>(*state.rs_)
                                        : state.s_->public_key());
  }
  return state;
}

}  // namespace tarn::tunnel::noise

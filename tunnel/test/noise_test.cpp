// What the published vectors do not cover: prologues, failed tags, the
// message size limit, nonce exhaustion, bad keys, parsing and key
// generation.
#include "noise_test_util.hpp"

#include "tarn/tunnel/noise/dh.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tarn::tunnel::noise {
namespace {

using test::Bytes;
using test::bytes_of;

const NoiseParams& xk() {
  static const NoiseParams p = parse_params("Noise_XK_25519_ChaChaPoly_SHA256").value();
  return p;
}

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

struct XkFixture : ::testing::Test {
  Keypair server = generate_keypair(xk()).value();
  Keypair client = generate_keypair(xk()).value();
  Bytes buf = Bytes(MAX_MESSAGE_LEN + 100);
  Bytes payload = Bytes(MAX_MESSAGE_LEN + 100);

  Pair make(const Bytes& init_prologue = {}, const Bytes& resp_prologue = {}) {
    auto i = Builder(xk())
                 .prologue(init_prologue)
                 .local_private_key(client.private_key)
                 .remote_public_key(server.public_key)
                 .build_initiator();
    auto r = Builder(xk())
                 .prologue(resp_prologue)
                 .local_private_key(server.private_key)
                 .build_responder();
    EXPECT_TRUE(i && r);
    return Pair{std::move(i).value(), std::move(r).value()};
  }

  // Passes one message from `from` to `to`; returns the read result.
  Result<std::size_t> pass(HandshakeState& from, HandshakeState& to, const Bytes& p = {}) {
    auto n = from.write_message(p, buf);
    if (!n) return std::move(n).error();
    return to.read_message(std::span(buf).first(*n), payload);
  }

  std::pair<TransportState, TransportState> transports() {
    Pair p = make();
    EXPECT_TRUE(pass(p.initiator, p.responder));
    EXPECT_TRUE(pass(p.responder, p.initiator));
    EXPECT_TRUE(pass(p.initiator, p.responder));
    return {std::move(p.initiator).into_transport_mode().value(),
            std::move(p.responder).into_transport_mode().value()};
  }
};

TEST_F(XkFixture, EmptyProloguesAgreeAndDifferentProloguesFailAtTheFirstMessage) {
  Pair same = make();
  ASSERT_TRUE(pass(same.initiator, same.responder, bytes_of("hi")));
  ASSERT_TRUE(pass(same.responder, same.initiator));
  ASSERT_TRUE(pass(same.initiator, same.responder));
  EXPECT_TRUE(std::equal(same.initiator.handshake_hash().begin(),
                         same.initiator.handshake_hash().end(),
                         same.responder.handshake_hash().begin()));
  ASSERT_TRUE(same.responder.remote_static().has_value());
  EXPECT_TRUE(std::equal(client.public_key.begin(), client.public_key.end(),
                         same.responder.remote_static()->begin()));

  Pair differ = make({}, bytes_of("x"));
  auto r = pass(differ.initiator, differ.responder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption failed");
}

TEST_F(XkFixture, AFlippedBitInAHandshakeMessageFailsAndLeavesTheStateUnusable) {
  Pair p = make();
  auto n = p.initiator.write_message({}, buf);
  ASSERT_TRUE(n);
  buf[*n - 1] ^= 0x01;
  auto r = p.responder.read_message(std::span(buf).first(*n), payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption failed");
  buf[*n - 1] ^= 0x01;
  auto again = p.responder.read_message(std::span(buf).first(*n), payload);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "handshake failed");
  EXPECT_EQ(std::move(p.responder).into_transport_mode().error().message(), "handshake failed");
}

// Each message moves both ends one named step; a third message whose
// static key decrypts but whose payload tag does not leaves the responder
// failed without the key: a key counts only once its whole message did.
TEST_F(XkFixture, StepsFollowTheMessagesAndAFailedMessageCommitsNoKey) {
  using Step = HandshakeState::Step;
  Pair p = make();
  EXPECT_EQ(p.initiator.step(), Step::Initialized);
  EXPECT_EQ(p.responder.step(), Step::Initialized);
  ASSERT_TRUE(pass(p.initiator, p.responder));
  EXPECT_EQ(p.initiator.step(), Step::FirstMessage);
  EXPECT_EQ(p.responder.step(), Step::FirstMessage);
  ASSERT_TRUE(pass(p.responder, p.initiator));
  EXPECT_EQ(p.initiator.step(), Step::SecondMessage);
  EXPECT_EQ(p.responder.step(), Step::SecondMessage);

  auto n = p.initiator.write_message(bytes_of("hi"), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(p.initiator.step(), Step::ThirdMessage);
  EXPECT_TRUE(p.initiator.is_finished());
  buf[*n - 1] ^= 0x01;  // the payload's tag, after the static key's
  auto r = p.responder.read_message(std::span(buf).first(*n), payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption failed");
  EXPECT_EQ(p.responder.step(), Step::Failed);
  EXPECT_FALSE(p.responder.is_finished());
  EXPECT_FALSE(p.responder.remote_static().has_value());
}

TEST_F(XkFixture, AWrongResponderKeyFailsOnTheResponderSide) {
  Keypair other = generate_keypair(xk()).value();
  auto i = Builder(xk())
               .local_private_key(client.private_key)
               .remote_public_key(other.public_key)
               .build_initiator()
               .value();
  auto r = Builder(xk()).local_private_key(server.private_key).build_responder().value();
  auto read = pass(i, r);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "decryption failed");
}

TEST_F(XkFixture, AFailedTagDoesNotAdvanceTheReceivingNonce) {
  auto [init, resp] = transports();
  Bytes msg = bytes_of("payload");
  auto n = init.write_message(msg, buf);
  ASSERT_TRUE(n);
  Bytes wire(buf.begin(), buf.begin() + *n);
  Bytes bad = wire;
  bad[3] ^= 0x80;
  auto r = resp.read_message(bad, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decryption failed");
  EXPECT_EQ(resp.receiving().nonce(), 0u);
  auto good = resp.read_message(wire, payload);
  ASSERT_TRUE(good);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *good), msg);
  // Replaying it fails: the nonce moved on.
  EXPECT_FALSE(resp.read_message(wire, payload));
}

TEST_F(XkFixture, TransportMessagesReachExactlyTheSizeLimit) {
  auto [init, resp] = transports();
  Bytes big(MAX_MESSAGE_LEN - TAGLEN, 0xab);
  auto n = init.write_message(big, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, MAX_MESSAGE_LEN);
  auto r = resp.read_message(std::span(buf).first(*n), payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *r), big);

  big.push_back(0);
  auto over = init.write_message(big, buf);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "message too long");
  EXPECT_EQ(init.sending().nonce(), 1u);
  auto too_long = resp.read_message(std::span(buf).first(MAX_MESSAGE_LEN + 1), payload);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "message too long");
}

TEST_F(XkFixture, TransportRunsInPlace) {
  auto [init, resp] = transports();
  Bytes data = bytes_of("in place please");
  Bytes work = data;
  work.resize(data.size() + TAGLEN);
  auto n = init.write_message(std::span(work).first(data.size()), work);
  ASSERT_TRUE(n);
  auto r = resp.read_message(std::span(work).first(*n), work);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(work.begin(), work.begin() + *r), data);
}

TEST_F(XkFixture, HandshakePayloadsReachExactlyTheSizeLimit) {
  Pair p = make();
  // Message 0 of XK is e (32 bytes), then the payload and its tag.
  Bytes over(MAX_MESSAGE_LEN - DHLEN - TAGLEN + 1, 0x11);
  auto refused = p.initiator.write_message(over, buf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message too long");
  // Refused without touching the state: the largest payload still goes.
  over.pop_back();
  auto n = p.initiator.write_message(over, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, MAX_MESSAGE_LEN);
  auto r = p.responder.read_message(std::span(buf).first(*n), payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, over.size());
}

TEST_F(XkFixture, MessagesOutOfTurnOrAfterTheEndAreRefused) {
  Pair p = make();
  EXPECT_EQ(p.responder.write_message({}, buf).error().message(), "not our turn");
  EXPECT_EQ(p.initiator.read_message(buf, payload).error().message(), "not our turn");
  ASSERT_TRUE(pass(p.initiator, p.responder));
  ASSERT_TRUE(pass(p.responder, p.initiator));
  auto early = Builder(xk()).local_private_key(server.private_key).build_responder().value();
  EXPECT_EQ(std::move(early).into_transport_mode().error().message(), "handshake not finished");
  ASSERT_TRUE(pass(p.initiator, p.responder));
  EXPECT_EQ(p.initiator.write_message({}, buf).error().message(), "handshake finished");
}

TEST_F(XkFixture, ShortMessagesAndSmallBuffersAreRefusedWithoutHarm) {
  Pair p = make();
  Bytes tiny(10);
  EXPECT_EQ(p.initiator.write_message({}, tiny).error().message(), "buffer too small");
  auto n = p.initiator.write_message(bytes_of("abc"), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(
      p.responder.read_message(std::span(buf).first(DHLEN + TAGLEN - 1), payload).error().message(),
      "message too short");
  Bytes small(2);
  EXPECT_EQ(p.responder.read_message(std::span(buf).first(*n), small).error().message(),
            "buffer too small");
  auto r = p.responder.read_message(std::span(buf).first(*n), payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
}

TEST_F(XkFixture, NoncesRunOutOneBeforeTheMaximum) {
  auto [init, resp] = transports();
  init.sending().set_nonce(CipherState::MAX_NONCE - 1);
  resp.receiving().set_nonce(CipherState::MAX_NONCE - 1);
  auto n = init.write_message(bytes_of("last"), buf);
  ASSERT_TRUE(n);
  ASSERT_TRUE(resp.read_message(std::span(buf).first(*n), payload));
  EXPECT_EQ(init.write_message(bytes_of("more"), buf).error().message(), "nonce exhausted");
  EXPECT_EQ(resp.read_message(std::span(buf).first(*n), payload).error().message(),
            "nonce exhausted");
}

TEST(NoiseDh, SmallOrderPointsAreRefused) {
  auto key = DhKey::generate().value();
  // The identity and a point of order 8 (RFC 7748 section 6.1 lists them
  // as the inputs that give an all-zero result).
  std::array<std::uint8_t, DHLEN> zero{};
  std::array<std::uint8_t, DHLEN> order8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae,
                                            0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
                                            0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd,
                                            0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  for (const auto& point : {zero, order8}) {
    auto r = key.dh(point);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid remote public key");
  }
}

TEST(NoiseDh, AnEphemeralOfSmallOrderFailsTheHandshake) {
  auto server = generate_keypair(xk()).value();
  auto r = Builder(xk()).local_private_key(server.private_key).build_responder().value();
  Bytes msg(DHLEN + TAGLEN, 0);  // e = all zeros, then a tag
  Bytes out(16);
  auto read = r.read_message(msg, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid remote public key");
}

TEST(NoiseKeys, GeneratedKeypairsAreFreshAndConsistent) {
  auto a = generate_keypair(xk());
  auto b = generate_keypair(xk());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), DHLEN);
  EXPECT_EQ(a->public_key.size(), DHLEN);
  EXPECT_NE(a->private_key, b->private_key);
  auto pub = public_key_of(a->private_key);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), a->public_key.begin()));
}

TEST(NoiseKeys, BuildersCheckTheKeysThePatternNeeds) {
  Bytes key(DHLEN, 7);
  struct Case {
    const char* name;
    Result<HandshakeState> result;
    const char* error;
  };
  Case cases[] = {
      {"responder without s", Builder(xk()).build_responder(), "local static key required"},
      {"initiator without rs", Builder(xk()).local_private_key(key).build_initiator(),
       "remote static key required"},
      {"initiator without s", Builder(xk()).remote_public_key(key).build_initiator(),
       "local static key required"},
      {"short private key",
       Builder(xk()).local_private_key(std::span(key).first(31)).build_responder(),
       "invalid private key length"},
      {"long public key",
       Builder(xk()).local_private_key(key).remote_public_key(Bytes(33)).build_initiator(),
       "invalid public key length"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message(), c.error) << c.name;
  }
  auto nn = parse_params("Noise_NN_25519_ChaChaPoly_SHA256").value();
  EXPECT_TRUE(Builder(nn).build_initiator());
}

TEST(NoiseParams, NamesParseOrFailWithTheirReason) {
  struct Case {
    const char* name;
    const char* error;  // null: parses
  };
  const Case cases[] = {
      {"Noise_XK_25519_ChaChaPoly_SHA256", nullptr},
      {"Noise_IX_25519_ChaChaPoly_SHA256", nullptr},
      {"Noise_N_25519_ChaChaPoly_SHA256", nullptr},
      {"Noise_XK_25519_ChaChaPoly", "invalid protocol name"},
      {"Noise_XK_25519_ChaChaPoly_SHA256_x", "invalid protocol name"},
      {"Noisy_XK_25519_ChaChaPoly_SHA256", "invalid protocol name"},
      {"", "invalid protocol name"},
      {"Noise_XKpsk3_25519_ChaChaPoly_SHA256", "unknown handshake pattern"},
      {"Noise_QQ_25519_ChaChaPoly_SHA256", "unknown handshake pattern"},
      {"Noise_XK_448_ChaChaPoly_SHA256", "unsupported dh function"},
      {"Noise_XK_25519_AESGCM_SHA256", "unsupported cipher"},
      {"Noise_XK_25519_ChaChaPoly_BLAKE2s", "unsupported hash function"},
  };
  for (const Case& c : cases) {
    auto p = parse_params(c.name);
    if (c.error == nullptr) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->name, c.name);
      EXPECT_EQ(std::string_view(c.name).substr(6, p->pattern->name.size()), p->pattern->name);
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
    }
  }
}

TEST(NoiseCipher, RekeyChangesTheKeyButKeepsTheNonce) {
  std::array<std::uint8_t, KEYLEN> k{};
  CipherState a, b;
  a.initialize_key(k);
  b.initialize_key(k);
  a.set_nonce(5);
  b.set_nonce(5);
  ASSERT_TRUE(a.rekey());
  Bytes out(32), back(32);
  auto n = a.encrypt_with_ad({}, bytes_of("x"), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(a.nonce(), 6u);
  EXPECT_FALSE(b.decrypt_with_ad({}, std::span(out).first(*n), back));
  ASSERT_TRUE(b.rekey());
  EXPECT_TRUE(b.decrypt_with_ad({}, std::span(out).first(*n), back));
}

}  // namespace
}  // namespace tarn::tunnel::noise

namespace tarn::tunnel::noise {
namespace {

// The three ways to give the responder its static key run the same
// handshake; a stored public key that is not the private key's fails it.
TEST(NoiseStaticKey, EveryFormOfTheResponderKeyGivesTheSameHandshake) {
  auto server = generate_keypair(xk()).value();
  auto client = generate_keypair(xk()).value();
  auto other = generate_keypair(xk()).value();
  Bytes ei(DHLEN, 1), er(DHLEN, 2);
  auto loaded = StaticKey::from_keypair(server.private_key, server.public_key).value();
  auto derived = StaticKey::from_private(server.private_key).value();
  EXPECT_TRUE(std::equal(derived.public_key().begin(), derived.public_key().end(),
                         server.public_key.begin()));

  struct Case {
    const char* name;
    std::function<void(Builder&)> key;
    bool works;
  };
  Case cases[] = {
      {"private key", [&](Builder& b) { b.local_private_key(server.private_key); }, true},
      {"keypair", [&](Builder& b) { b.local_keypair(server.private_key, server.public_key); },
       true},
      {"loaded key", [&](Builder& b) { b.local_static_key(loaded); }, true},
      {"mismatched keypair",
       [&](Builder& b) { b.local_keypair(server.private_key, other.public_key); }, false},
  };
  std::optional<Bytes> first_hash;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = Builder(xk())
                 .local_private_key(client.private_key)
                 .remote_public_key(server.public_key)
                 .fixed_ephemeral_key(ei)
                 .build_initiator()
                 .value();
    Builder rb(xk());
    c.key(rb);
    auto r = rb.fixed_ephemeral_key(er).build_responder().value();
    Bytes buf(200), payload(200);
    bool ok = true;
    for (int step = 0; step < 3 && ok; ++step) {
      auto& from = step % 2 == 0 ? i : r;
      auto& to = step % 2 == 0 ? r : i;
      auto n = from.write_message({}, buf);
      ok = n && to.read_message(std::span(buf).first(*n), payload);
    }
    EXPECT_EQ(ok, c.works);
    if (!ok) continue;
    Bytes hash(r.handshake_hash().begin(), r.handshake_hash().end());
    if (!first_hash) first_hash = hash;
    EXPECT_EQ(hash, *first_hash);
  }
}

}  // namespace
}  // namespace tarn::tunnel::noise

// Every vector of test/data/vectors.json, byte for byte, with our code in
// both roles: handshake messages, the handshake hash and the transport
// messages that follow.
#include "noise_test_util.hpp"

#include "tarn/tunnel/noise/handshake_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::tunnel::noise {
namespace {

using test::Bytes;
using test::from_hex;

std::vector<nlohmann::json> load_vectors() {
  std::ifstream in("test/data/vectors.json");
  if (!in) return {};
  auto doc = nlohmann::json::parse(in);
  return doc.at("vectors").get<std::vector<nlohmann::json>>();
}

// Parameterised by protocol name, which is what the test lists show.
std::vector<std::string> vector_names() {
  std::vector<std::string> names;
  for (const auto& v : load_vectors()) names.push_back(v.at("protocol_name").get<std::string>());
  return names;
}

nlohmann::json vector_named(const std::string& name) {
  for (auto& v : load_vectors()) {
    if (v.at("protocol_name") == name) return v;
  }
  throw std::runtime_error("no vector " + name);
}

class NoiseVectors : public ::testing::TestWithParam<std::string> {};

Bytes field(const nlohmann::json& v, const char* name) {
  return v.contains(name) ? from_hex(v.at(name).get<std::string>()) : Bytes{};
}

HandshakeState build(const NoiseParams& params, const nlohmann::json& v, bool initiator) {
  const char* side = initiator ? "init_" : "resp_";
  Bytes prologue = field(v, (std::string(side) + "prologue").c_str());
  Bytes s = field(v, (std::string(side) + "static").c_str());
  Bytes rs = field(v, (std::string(side) + "remote_static").c_str());
  Bytes e = field(v, (std::string(side) + "ephemeral").c_str());
  Builder b(params);
  b.prologue(prologue).fixed_ephemeral_key(e);
  if (!s.empty()) b.local_private_key(s);
  if (!rs.empty()) b.remote_public_key(rs);
  auto state = initiator ? b.build_initiator() : b.build_responder();
  if (!state) throw std::runtime_error(state.error().to_string());
  return std::move(state).value();
}

TEST_P(NoiseVectors, MatchesByteForByteInBothRoles) {
  const nlohmann::json v = vector_named(GetParam());
  auto params = parse_params(v.at("protocol_name").get<std::string>());
  ASSERT_TRUE(params) << params.error().to_string();
  HandshakeState initiator = build(*params, v, true);
  HandshakeState responder = build(*params, v, false);

  const auto& messages = v.at("messages");
  std::size_t handshake_count = params->pattern->message_count;
  ASSERT_GE(messages.size(), handshake_count);
  Bytes out(MAX_MESSAGE_LEN), payload(MAX_MESSAGE_LEN);

  for (std::size_t i = 0; i < handshake_count; ++i) {
    Bytes expected_payload = field(messages[i], "payload");
    Bytes expected_message = field(messages[i], "ciphertext");
    HandshakeState& writer = i % 2 == 0 ? initiator : responder;
    HandshakeState& reader = i % 2 == 0 ? responder : initiator;
    auto written = writer.write_message(expected_payload, out);
    ASSERT_TRUE(written) << "message " << i << ": " << written.error().to_string();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *written), expected_message) << "message " << i;
    auto read = reader.read_message(expected_message, payload);
    ASSERT_TRUE(read) << "message " << i << ": " << read.error().to_string();
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *read), expected_payload) << "message " << i;
  }
  ASSERT_TRUE(initiator.is_finished());
  ASSERT_TRUE(responder.is_finished());
  Bytes hash = field(v, "handshake_hash");
  EXPECT_EQ(Bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()), hash);
  EXPECT_EQ(Bytes(responder.handshake_hash().begin(), responder.handshake_hash().end()), hash);

  auto init_transport = std::move(initiator).into_transport_mode();
  auto resp_transport = std::move(responder).into_transport_mode();
  ASSERT_TRUE(init_transport && resp_transport);
  for (std::size_t i = handshake_count; i < messages.size(); ++i) {
    Bytes expected_payload = field(messages[i], "payload");
    Bytes expected_message = field(messages[i], "ciphertext");
    TransportState& writer = i % 2 == 0 ? *init_transport : *resp_transport;
    TransportState& reader = i % 2 == 0 ? *resp_transport : *init_transport;
    auto written = writer.write_message(expected_payload, out);
    ASSERT_TRUE(written) << "message " << i;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *written), expected_message) << "message " << i;
    auto read = reader.read_message(expected_message, payload);
    ASSERT_TRUE(read) << "message " << i << ": " << read.error().to_string();
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *read), expected_payload) << "message " << i;
  }
}

std::string vector_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param.substr(6, 2);
}

INSTANTIATE_TEST_SUITE_P(Cacophony, NoiseVectors, ::testing::ValuesIn(vector_names()), vector_name);

TEST(NoiseVectorFile, HoldsTheFivePatterns) {
  EXPECT_EQ(vector_names(), (std::vector<std::string>{"Noise_NN_25519_ChaChaPoly_SHA256",
                                                      "Noise_KK_25519_ChaChaPoly_SHA256",
                                                      "Noise_XK_25519_ChaChaPoly_SHA256",
                                                      "Noise_IK_25519_ChaChaPoly_SHA256",
                                                      "Noise_XX_25519_ChaChaPoly_SHA256"}));
}

}  // namespace
}  // namespace tarn::tunnel::noise

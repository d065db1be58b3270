// Both ends of the tunnel's handshake, run in memory, for tests and
// benchmarks that want encrypted streams without sockets.
#pragma once

#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise_params.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarn::testing {

struct TransportPair {
  tunnel::noise::TransportState initiator;
  tunnel::noise::TransportState responder;
};

// A fresh XK handshake between two fresh keypairs.
inline TransportPair transport_pair() {
  namespace noise = tunnel::noise;
  auto params = tunnel::noise_params();
  auto server = noise::generate_keypair(params).value();
  auto client = noise::generate_keypair(params).value();
  auto i = noise::Builder(params)
               .local_private_key(client.private_key)
               .remote_public_key(server.public_key)
               .build_initiator()
               .value();
  auto r = noise::Builder(params).local_private_key(server.private_key).build_responder().value();
  std::vector<std::uint8_t> msg(noise::MAX_MESSAGE_LEN), payload(noise::MAX_MESSAGE_LEN);
  for (int step = 0; step < 3; ++step) {
    auto& from = step % 2 == 0 ? i : r;
    auto& to = step % 2 == 0 ? r : i;
    std::size_t n = from.write_message({}, msg).value();
    (void)to.read_message(std::span(msg).first(n), payload).value();
  }
  return {std::move(i).into_transport_mode().value(), std::move(r).into_transport_mode().value()};
}

}  // namespace tarn::testing

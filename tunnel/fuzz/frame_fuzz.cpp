// The frame decoder. The first byte picks what the rest is:
//   0: bytes off the wire, fed in pieces whose sizes come from the input;
//   1: a plaintext the peer encrypted (past the tag check, into the size
//      header and the LZ4 block);
//   2: a block encoded by our encoder, which must decode to itself.
#include "tarn/tunnel/leb128.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tarn::tunnel;
using tarn::tunnel::noise::CipherState;
using tarn::tunnel::noise::TransportState;

namespace {

// Fixed keys: every run starts from the same cipher states, nonce 0.
TransportState transport(bool sender) {
  std::array<std::uint8_t, noise::KEYLEN> k1{}, k2{};
  k1.fill(0x11);
  k2.fill(0x22);
  CipherState a, b;
  a.initialize_key(sender ? k1 : k2);
  b.initialize_key(sender ? k2 : k1);
  return TransportState(std::move(a), std::move(b), sender, {}, std::nullopt);
}

void drain(SnowfallStream& rx, ByteBuffer& in, bool end) {
  while (true) {
    auto r = end ? rx.finish(in) : rx.decode(in);
    if (!r || !r->has_chunk) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  SnowfallStream tx(transport(true)), rx(transport(false));
  ByteBuffer in;

  if (mode == 0) {
    std::size_t at = 0;
    while (at < rest.size()) {
      std::size_t piece = 1 + rest[at] % 64;
      piece = std::min(piece, rest.size() - at);
      in.append(rest.subspan(at, piece));
      at += piece;
      drain(rx, in, false);
    }
    drain(rx, in, true);
  } else if (mode == 1) {
    std::vector<std::uint8_t> cipher(rest.size() + noise::TAGLEN);
    if (rest.size() + noise::TAGLEN > MAX_FRAME_CIPHERTEXT) return 0;
    auto n = tx.transport().write_message(rest, cipher);
    if (!n) std::abort();
    std::array<std::uint8_t, 10> prefix;
    in.append(std::span(prefix).first(leb128_encode(*n, prefix.data())));
    in.append(std::span(cipher).first(*n));
    auto r = rx.decode(in);
    if (r && (!r->has_chunk || !in.empty())) std::abort();
  } else {
    auto block = rest.first(std::min(rest.size(), MAX_FRAME_BLOCK));
    if (!tx.encode(block, in)) std::abort();
    auto r = rx.decode(in);
    if (!r || !r->has_chunk || r->chunk.size() != block.size() ||
        (!block.empty() && std::memcmp(r->chunk.data(), block.data(), block.size()) != 0)) {
      std::abort();
    }
  }
  return 0;
}

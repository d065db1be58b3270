// The frame codec on a real file at each LZ4 acceleration: what the choice
// of the tunnel's compression effort rests on.
#include "scenarios.hpp"

#include "tarn/tunnel/noise/cipher_state.hpp"
#include "tarn/tunnel/noise/transport_state.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <array>
#include <fstream>

namespace tarn::bench {

namespace {

// Builds one end of a session from constant keys, with no handshake. The ends take the keys in
// opposite order, so the first cipher of one side shares its key with the second cipher of the
// other.
tunnel::noise::TransportState fixed_transport(bool sender) {
  std::array<std::uint8_t, tunnel::noise::KEYLEN> k1, k2;
  k1.fill(0x11);
  k2.fill(0x22);
  tunnel::noise::CipherState a, b;
  a.initialize_key(sender ? k1 : k2);
  b.initialize_key(sender ? k2 : k1);
  return tunnel::noise::TransportState(std::move(a), std::move(b), sender, {}, std::nullopt);
}

struct Pass {
  double encode_seconds = 0;
  double decode_seconds = 0;
  std::uint64_t wire = 0;
};

// Encodes `data` block by block as the HTTP/2 layer writes it (one frame
// per MAX_FRAME_BLOCK) and decodes each frame again, timing both sides.
Result<Pass> pass(const std::vector<std::uint8_t>& data, int acceleration) {
  // Both streams last for the whole pass, and each frame is decoded before the next is encoded, so
  // the two ends advance in step.
  tunnel::SnowfallStream tx(fixed_transport(true)), rx(fixed_transport(false));
  tx.set_acceleration(acceleration);
  tunnel::ByteBuffer frame(70000);
  Pass p;
  for (std::size_t at = 0; at < data.size(); at += tunnel::MAX_FRAME_BLOCK) {
    // The last block may be short: data one byte longer than two full blocks gives a third with n
    // = 1.
    std::size_t n = std::min(tunnel::MAX_FRAME_BLOCK, data.size() - at);
    frame.clear();
    auto t0 = Clock::now();
    TARN_CHECK(tx.encode(std::span(data).subspan(at, n), frame));
    auto t1 = Clock::now();
    p.wire += frame.size();
    TARN_TRY(auto decoded, rx.decode(frame));
    // t1 both ends the encode time and starts the decode time. The comparison below runs after
    // this reading, so it is not timed.
    p.decode_seconds += seconds_since(t1);
    p.encode_seconds += std::chrono::duration<double>(t1 - t0).count();
    // The size test must come first: it keeps std::equal within the bounds of `data`.
    if (!decoded.has_chunk || decoded.chunk.size() != n ||
        !std::equal(decoded.chunk.begin(), decoded.chunk.end(), data.begin() + long(at))) {
      return Error::msg("a frame did not decode to its block");
    }
  }
  return p;
}

}  // namespace

Result<void> run_codec(const Scenario& s, const std::string& file) {
  std::vector<std::uint8_t> data(s.bytes);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // s.bytes is only an upper limit: with 1000 asked and a 300-byte file, 300 remain. A file that
  // can't be opened leaves 0 and ends in the error below.
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.empty()) return Error::msg("nothing to read in " + file);
  for (int acceleration : {1, 2, 4, 8, 16, 32, 48, 64, 96, 128, 256}) {
    // The best of `runs` passes: the codec's speed, not the neighbours'.
    Pass best;
    for (int r = 0; r < std::max(1, s.runs); ++r) {
      TARN_TRY(auto p, pass(data, acceleration));
      // Each minimum is kept separately, so the two may come from different passes: encode 0.30
      // then 0.25 and decode 0.10 then 0.12 report 0.25 and 0.10. The r == 0 case replaces the
      // initial zeros, which no time could beat.
      if (r == 0 || p.encode_seconds < best.encode_seconds) best.encode_seconds = p.encode_seconds;
      if (r == 0 || p.decode_seconds < best.decode_seconds) best.decode_seconds = p.decode_seconds;
      best.wire = p.wire;
    }
    fmt::print(
        "{{\"op\":\"codec\",\"acceleration\":{},\"bytes\":{},\"wire\":{},\"encode_seconds\":{:.6f},"
        "\"decode_seconds\":{:.6f}}}\n",
        acceleration, data.size(), best.wire, best.encode_seconds, best.decode_seconds);
    // Flushed per setting, so a reader on a pipe sees each result as it is finished.
    std::fflush(stdout);
  }
  return ok();
}

// Reports the acceleration a stream has when set_acceleration is never called on it.
Result<void> run_info(const Scenario&) {
  tunnel::SnowfallStream codec(fixed_transport(true));
  fmt::print("{{\"op\":\"info\",\"acceleration\":{}}}\n", codec.acceleration());
  return ok();
}

}  // namespace tarn::bench

// The size prefix reader: any bytes, fed one at a time as recv_size does.
#include "tarn/tunnel/leb128.hpp"
#include "tarn/tunnel/net.hpp"

#include <cstdlib>

using namespace tarn::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SizePrefixDecoder decoder;
  std::uint8_t unscrambled[MAX_PREFIX_BYTES];
  std::size_t used = 0;
  while (used < size) {
    auto step = decoder.feed(data[used]);
    if (used < MAX_PREFIX_BYTES) unscrambled[used] = unscramble(data[used]);
    ++used;
    if (step == SizePrefixDecoder::Step::NeedMore) {
      if (used > MAX_PREFIX_BYTES) std::abort();
      continue;
    }
    if (used > MAX_PREFIX_BYTES) std::abort();
    if (step == SizePrefixDecoder::Step::Done) {
      // The value is what the unscrambled bytes say, within the limits.
      Leb128 v = leb128_decode(std::span<const std::uint8_t>(unscrambled, used));
      if (v.status != Leb128::Status::Done || v.length != used || v.value != decoder.value()) {
        std::abort();
      }
      if (decoder.value() == 0 || decoder.value() > MAX_RECEIVED_SIZE) std::abort();
      // And it survives a round trip through the encoder.
      std::array<std::uint8_t, MAX_PREFIX_BYTES> again;
      auto n = encode_size_prefix(decoder.value(), again);
      SizePrefixDecoder check;
      SizePrefixDecoder::Step s = SizePrefixDecoder::Step::NeedMore;
      for (std::size_t i = 0; n && i < *n; ++i) s = check.feed(again[i]);
      if (s != SizePrefixDecoder::Step::Done || check.value() != decoder.value()) std::abort();
    }
    break;
  }
  return 0;
}

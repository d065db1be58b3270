// Feeds arbitrary bytes to the pairing-code decoders (as MessagePack and as
// pairing-code text) and to the QrData decoder of the computer side. What
// they accept must survive an encode and a second decode unchanged.
#include <cstdlib>

#include "tarn/config/pairing.hpp"

using namespace tarn::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);

  if (auto record = decode_qr_connection(bytes)) {
    auto again = decode_qr_connection(encode_qr_connection(*record));
    if (!again || !(*again == *record)) std::abort();
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = from_base64(text)) {
    auto again = from_base64(to_base64(*record));
    if (!again || !(*again == *record)) std::abort();
  }

  if (auto datagram = decode_qr_data(bytes)) {
    auto encoded = encode_qr_data(*datagram);
    if (!encoded) std::abort();
    auto again = decode_qr_data(*encoded);
    if (!again || !(*again == *datagram)) std::abort();
  }
  return 0;
}

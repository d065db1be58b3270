#include "tarn/tunnel/noise_params.hpp"

#include "obfuscated.hpp"

#include "tarn/base/panic.hpp"

#include <string>

namespace tarn::tunnel {

namespace {

// The name is kept in the image only as two unrelated-looking byte arrays
// (see obfuscated.hpp); the volatile reads keep the compiler from folding
// them back into a string constant.
std::string assemble_name() {
  std::string name(detail::kNoiseNameBytes, '\0');
  for (std::size_t i = 0; i < detail::kNoiseNameBytes; ++i) {
    name[detail::kNoiseNameBytes - 1 - i] = static_cast<char>(detail::kNoiseNameMasked[i] ^
                                                              detail::kNoiseNamePad[i]);
  }
  return name;
}

const noise::NoiseParams& init_noise_params() {
  static const noise::NoiseParams NOISE_PARAMS = [] {
    auto parsed = noise::parse_params(assemble_name());
    if (!parsed) {
      panic("internal error: entered unreachable code: " + parsed.error().to_string());
    }
    return std::move(parsed).value();
  }();
  return NOISE_PARAMS;
}

}  // namespace

noise::NoiseParams noise_params() { return init_noise_params(); }

}  // namespace tarn::tunnel

// The QR code tarn draws with half blocks, read back as a phone camera
// would: the modules scaled to pixels, with a light border, decoded by
// zbar.
#pragma once

#include <string>
#include <vector>

namespace tarn::testing {

// The text of the code drawn on `lines`; empty when zbar finds none.
std::string decode_qr(const std::vector<std::string>& lines);

}  // namespace tarn::testing

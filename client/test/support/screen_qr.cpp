#include "screen_qr.hpp"

#include <zbar.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tarn::testing {

std::string decode_qr(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  std::size_t width = 0;
  for (std::string_view line : lines) {
    std::vector<bool> top, bottom;
    while (!line.empty()) {
      bool t = false, b = false;
      if (line.starts_with("\u2588")) {
        t = b = true, line.remove_prefix(3);
      } else if (line.starts_with("\u2580")) {
        t = true, line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        b = true, line.remove_prefix(3);
      } else {
        line.remove_prefix(1);
      }
      top.push_back(t), bottom.push_back(b);
    }
    width = std::max(width, top.size());
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  constexpr std::size_t kScale = 4, kBorder = 16;
  std::size_t w = width * kScale + 2 * kBorder, h = rows.size() * kScale + 2 * kBorder;
  std::vector<std::uint8_t> pixels(w * h, 255);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      if (!rows[y][x]) continue;
      for (std::size_t dy = 0; dy < kScale; ++dy) {
        for (std::size_t dx = 0; dx < kScale; ++dx)
          pixels[(kBorder + y * kScale + dy) * w + kBorder + x * kScale + dx] = 0;
      }
    }
  }
  zbar::ImageScanner scanner;
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image image(unsigned(w), unsigned(h), "Y800", pixels.data(), pixels.size());
  if (scanner.scan(image) != 1) return {};
  return image.symbol_begin()->get_data();
}

}  // namespace tarn::testing

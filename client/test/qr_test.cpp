// The terminal QR code: the half blocks say exactly the modules, and what
// they draw is a code that a reader decodes back to the pairing code.
#include "tarn/client/qr.hpp"
#include "tarn/client/pairing.hpp"

#include <gtest/gtest.h>
#include <zbar.h>

namespace tarn::client {
namespace {

// Reads the drawing back into rows of modules (true is dark).
std::vector<std::vector<bool>> modules_of(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (pos < drawing.size()) {
    auto end = drawing.find('\n', pos);
    std::string_view line(drawing.data() + pos, end - pos);
    pos = end + 1;
    // One text line carries two rows of modules: the upper halves of its characters go to `top`,
    // the lower halves to `bottom`. The line "▀█ " gives dark, dark, light on top and light, dark,
    // light below.
    std::vector<bool> top, bottom;
    while (!line.empty()) {
      if (line.starts_with(" ")) {
        top.push_back(false), bottom.push_back(false), line.remove_prefix(1);
      } else if (line.starts_with("\u2588")) {
        // A block character is three bytes in UTF-8 and a space is one, hence the different
        // prefixes; taking too few would leave a stray byte that matches no branch.
        top.push_back(true), bottom.push_back(true), line.remove_prefix(3);
      } else if (line.starts_with("\u2580")) {
        top.push_back(true), bottom.push_back(false), line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        top.push_back(false), bottom.push_back(true), line.remove_prefix(3);
      } else {
        ADD_FAILURE() << "unexpected character in the drawing";
        // The unknown bytes are not consumed, so going on would loop forever.
        return rows;
      }
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  return rows;
}

std::string sample_code() {
  // The address, the port and the code bytes (200, 201 and so on) are fixed, so each run draws
  // from the same input.
  config::QrConnection c{boost::asio::ip::make_address("192.168.178.34"), 51234, {}};
  for (std::size_t i = 0; i < c.code.size(); ++i) c.code[i] = std::uint8_t(200 + i);
  return pairing_code_text(c);
}

TEST(Qr, HalfBlocksHoldTwoModuleRowsEach) {
  auto matrix = encode_qr(sample_code());
  ASSERT_TRUE(matrix) << matrix.error().report();
  for (std::size_t margin : {0u, 1u, 2u, 4u}) {
    QrStyle style;
    style.margin = margin;
    auto rows = modules_of(render_qr(*matrix, style));
    std::size_t size = matrix->width + 2 * margin;
    // An odd size leaves one light row under the code in the last line.
    ASSERT_EQ(rows.size(), size + size % 2) << margin;
    for (std::size_t y = 0; y < rows.size(); ++y) {
      ASSERT_EQ(rows[y].size(), size);
      for (std::size_t x = 0; x < size; ++x) {
        bool inside = x >= margin && y >= margin && x < margin + matrix->width &&
                      y < margin + matrix->width;
        bool want = inside && matrix->at(x - margin, y - margin);
        ASSERT_EQ(rows[y][x], want) << "margin " << margin << " at " << x << "," << y;
      }
    }
  }
}

TEST(Qr, AnsiPaintsEveryLineBlackOnWhite) {
  auto matrix = encode_qr("TA42~abc");
  ASSERT_TRUE(matrix);
  QrStyle style;
  style.ansi = true;
  auto text = render_qr(*matrix, style);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    std::string_view line(text.data() + pos, end - pos);
    // Black on bright white keeps dark modules dark on a terminal with a dark theme; the reset
    // keeps the colours from running past the line.
    EXPECT_TRUE(line.starts_with("\x1b[30;107m"));
    EXPECT_TRUE(line.ends_with("\x1b[0m"));
    pos = end + 1;
    ++lines;
  }
  // Rounded up, as an odd last row needs a line of its own: width 21 with margin 2 is 25 rows, so
  // 13 lines.
  EXPECT_EQ(lines, (matrix->width + 2 * style.margin + 1) / 2);
}

// What a phone camera does with the drawing: scale the modules to pixels
// and decode them.
TEST(Qr, TheDrawingDecodesToThePairingCode) {
  auto code = sample_code();
  auto matrix = encode_qr(code);
  ASSERT_TRUE(matrix);
  auto rows = modules_of(render_qr(*matrix, QrStyle{}));
  constexpr std::size_t kScale = 4, kBorder = 8;
  std::size_t w = rows[0].size() * kScale + 2 * kBorder, h = rows.size() * kScale + 2 * kBorder;
  std::vector<std::uint8_t> pixels(w * h, 255);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      // The image starts out white, so only dark modules are painted, each as a 4 by 4 square of
      // zeros.
      if (!rows[y][x]) continue;
      for (std::size_t dy = 0; dy < kScale; ++dy) {
        for (std::size_t dx = 0; dx < kScale; ++dx) {
          pixels[(kBorder + y * kScale + dy) * w + kBorder + x * kScale + dx] = 0;
        }
      }
    }
  }
  zbar::ImageScanner scanner;
  // Everything is switched off before QR is switched on; the other way round, this call would turn
  // QR off again.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Y800 is one grey byte per pixel. The image refers to `pixels` without copying, so the vector
  // has to outlive the scan.
  zbar::Image image(unsigned(w), unsigned(h), "Y800", pixels.data(), pixels.size());
  ASSERT_EQ(scanner.scan(image), 1);
  auto symbol = image.symbol_begin();
  ASSERT_NE(symbol, image.symbol_end());
  EXPECT_EQ(symbol->get_type(), zbar::ZBAR_QRCODE);
  EXPECT_EQ(symbol->get_data(), code);
}

}  // namespace
}  // namespace tarn::client

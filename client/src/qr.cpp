/*
 * Turns text into a square matrix of dark and light modules with libqrencode, and draws such a
 * matrix as terminal text. encode_qr() produces the QrMatrix that render_qr() takes; the two share
 * no other state.
 */
#include "tarn/client/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace tarn::client {

Result<QrMatrix> encode_qr(std::string_view text) {
  std::string data(text);  // libqrencode wants a NUL-terminated string
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return Error::last_os_error().context("failed to make the QR code");
  QrMatrix m;
  m.width = static_cast<std::size_t>(code->width);
  m.dark.resize(m.width * m.width);
  // Only the lowest bit of a libqrencode module byte tells dark from light; the other bits
  // describe the module's role and are dropped.
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string render_qr(const QrMatrix& matrix, const QrStyle& style) {
  const std::size_t size = matrix.width + 2 * style.margin;
  auto dark = [&](std::size_t x, std::size_t y) {
    if (x < style.margin || y < style.margin) return false;
    x -= style.margin;
    y -= style.margin;
    return x < matrix.width && y < matrix.width && matrix.at(x, y);
  };
  std::string out;
  // Each text line covers two module rows. Width 21 with margin 2 gives size 25, so 13 lines, the
  // last with an empty lower half.
  for (std::size_t y = 0; y < size; y += 2) {
    if (style.ansi) out += "\x1b[30;107m";
    for (std::size_t x = 0; x < size; ++x) {
      bool top = dark(x, y);
      bool bottom = y + 1 < size && dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    if (style.ansi) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace tarn::client

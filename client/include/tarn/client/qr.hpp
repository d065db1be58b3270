// QR codes for the terminal, drawn with Unicode half blocks: each text line
// holds two rows of modules, so the code keeps its square shape in a
// terminal font and stays small enough for a phone camera to take in.
#pragma once

#include "tarn/base/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::client {

// A QR code's modules, row by row; true is dark.
struct QrMatrix {
  std::size_t width = 0;
  std::vector<bool> dark;
  bool at(std::size_t x, std::size_t y) const { return dark[y * width + x]; }
};

// Encodes `text` as bytes with error correction level M (libqrencode picks
// the smallest version that holds it).
Result<QrMatrix> encode_qr(std::string_view text);

struct QrStyle {
  // Light modules around the code. Readers want some; four is the
  // standard's quiet zone, two reads well on screens and saves lines.
  std::size_t margin = 2;
  // Paints every line black on white with ANSI colours, so that the code
  // has dark modules on a light ground whatever the terminal's colours.
  // Without it dark modules are the terminal's foreground colour.
  bool ansi = false;
};

// The code as lines of "▀", "▄", "█" and spaces (the foreground colour is
// dark), each ending in a line feed.
std::string render_qr(const QrMatrix& matrix, const QrStyle& style);

}  // namespace tarn::client

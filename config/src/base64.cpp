#include "tarn/config/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "json_reader.hpp"

namespace tarn::config {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values end at 63, so this marker cannot be confused with one.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index in 0 to 255 where char is signed; a byte above 0x7f would otherwise
    // index before the table.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Error invalid(std::string message) {
  return Error::msg(std::move(message), ErrorKind::InvalidData);
}

// Shows the character only when it is visible ASCII: 'A' gives "0x41 ('A')", while a space gives
// just "0x20".
std::string byte_name(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7f) return fmt::format("{:#04x} ('{}')", b, c);
  return fmt::format("{:#04x}", b);
}

}  // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact output length, 4n/3 rounded up: 1 byte gives 2 symbols, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte 0x41 splits into 65 >> 2 = 16 and (65 & 3) << 4 = 16, giving "QQ"; the low four
    // bits of the second symbol are zero, as decode demands.
    out += kAlphabet[bytes[i] >> 2];
    out += kAlphabet[(bytes[i] & 3) << 4];
  } else if (rest == 2) {
    std::uint32_t group = (bytes[i] << 8) | bytes[i + 1];
    out += kAlphabet[group >> 10];
    out += kAlphabet[(group >> 4) & 63];
    out += kAlphabet[(group & 15) << 2];
  }
  return out;
}

Result<Bytes> Base64::decode(std::string_view text) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  std::size_t padding = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] == kInvalid) {
      return invalid(fmt::format("invalid byte {} at offset {}", byte_name(text[i]), i));
    }
  }
  std::size_t rest = data_len % 4;
  if (rest == 1) return invalid(fmt::format("invalid length {}", data_len));
  // Padding is optional; when present it must fill the last group exactly.
  if (padding != 0 && (rest == 0 || rest + padding != 4)) {
    return invalid(fmt::format("invalid padding at offset {}", data_len));
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  auto value = [&](std::size_t i) -> std::uint32_t {
    return kDecode[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t group = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) |
                          value(i + 3);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  if (rest == 0) return out;
  // The last character of a short group carries bits beyond the data; they
  // must be zero, or two texts would decode to the same bytes.
  std::size_t last = data_len - 1;
  std::uint32_t spare_mask = rest == 2 ? 15 : 3;
  if ((value(last) & spare_mask) != 0) {
    return invalid(fmt::format("invalid last symbol {} at offset {}", byte_name(text[last]), last));
  }
  std::uint32_t group = (value(i) << 18) | (value(i + 1) << 12);
  if (rest == 3) group |= value(i + 2) << 6;
  out.push_back(static_cast<std::uint8_t>(group >> 16));
  if (rest == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
  return out;
}

nlohmann::json Base64::to_json(std::span<const std::uint8_t> bytes) { return encode(bytes); }

Result<Bytes> Base64::from_json(const nlohmann::json& value) {
  using Type = detail::JsonEvent::Type;
  std::string found;
  switch (value.type()) {
    case nlohmann::json::value_t::string: return decode(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      found = detail::describe({Type::Boolean, value.dump()});
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      found = detail::describe({Type::Number, value.dump()});
      break;
    case nlohmann::json::value_t::array: found = "array"; break;
    case nlohmann::json::value_t::object: found = "object"; break;
    case nlohmann::json::value_t::binary: found = "binary data"; break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: found = "null"; break;
  }
  return Error::msg(detail::invalid_type(found, kExpected), ErrorKind::InvalidData);
}

}  // namespace tarn::config

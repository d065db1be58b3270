// `Base64`: the text form of byte strings in every record of this library.
//
// Written with the URL-safe alphabet of RFC 4648 section 5 ("-" and "_" for
// 62 and 63) and without "=" padding. Read strictly: padding is optional but,
// when present, must complete the last group; any byte outside the alphabet
// (white space, line ends, "+" and "/" included) is refused, and so is a
// final character whose bits beyond the data are not zero (RFC 4648
// section 3.5), so that every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/result.hpp"

namespace tarn::config {

using Bytes = std::vector<std::uint8_t>;

struct Base64 {
  // What a JSON field in this form expects, as invalid-type errors name it.
  static constexpr std::string_view kExpected = "base64 ASCII text";

  static std::string encode(std::span<const std::uint8_t> bytes);
  // Errors name the offending byte and its offset, or the bad length or
  // padding; they are InvalidData errors.
  static Result<Bytes> decode(std::string_view text);

  // The JSON field form: a JSON string holding the text above. Reading
  // refuses any other JSON type with "invalid type: <what was found>,
  // expected base64 ASCII text".
  static nlohmann::json to_json(std::span<const std::uint8_t> bytes);
  static Result<Bytes> from_json(const nlohmann::json& value);
};

}  // namespace tarn::config

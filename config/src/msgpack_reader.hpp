// Reading MessagePack values field by field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarn/base/result.hpp"

namespace tarn::config::detail {

// Checks that `bytes` start with one complete, well-formed MessagePack
// value, with msgpuck's checker. Bytes after that value are not looked at.
Status check_msgpack(std::span<const std::uint8_t> bytes);

// A cursor over MessagePack bytes. Every read checks the lengths a header
// claims against the bytes that are left, so it stays in bounds on any
// input, whether or not it was checked before. Errors are InvalidData and
// name what was found and what was expected.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const std::uint8_t> bytes)
      : cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::span<const std::uint8_t> rest() const {
    return {cur_, static_cast<std::size_t>(end_ - cur_)};
  }

  enum class Kind { Nil, Boolean, Integer, Float, String, Binary, Array, Map, Extension };
  // The kind of the next value; an error at the end of the bytes.
  Result<Kind> peek() const;

  // An integer from 0 to `max`, in any integer encoding (signed ones too).
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  // The element count of an array; the elements follow.
  Result<std::uint32_t> read_array(std::string_view expected);
  // The entry count of a map; the keys and values follow in turn.
  Result<std::uint32_t> read_map(std::string_view expected);
  // A string's or binary value's bytes.
  Result<std::string_view> read_text(std::string_view expected);
  // Passes over one value, with everything nested in it.
  Status skip();

  // "invalid type: <the next value>, expected <expected>".
  Error invalid_type(std::string_view expected) const;

 private:
  struct Head {
    std::size_t header;      // bytes of the header
    std::uint64_t payload;   // bytes that follow the header
    std::uint64_t children;  // values nested right below
  };
  Result<Head> head() const;
  std::string describe() const;

  const std::uint8_t* cur_;
  const std::uint8_t* end_;
};

}  // namespace tarn::config::detail

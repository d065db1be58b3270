#include "msgpack_reader.hpp"

#include <fmt/format.h>
#include <msgpuck.h>

namespace tarn::config::detail {

namespace {

Error invalid(std::string message) {
  return Error::msg(std::move(message), ErrorKind::InvalidData);
}

// Joins `n` bytes with the most significant first, the order MessagePack uses: 01 02 gives 1 * 256
// + 2 = 258. `n` must not exceed 8, or the leading bytes are shifted out.
std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

const char* as_chars(const std::uint8_t* p) { return reinterpret_cast<const char*>(p); }

}  // namespace

Status check_msgpack(std::span<const std::uint8_t> bytes) {
  const char* p = as_chars(bytes.data());
  if (bytes.empty() || mp_check(&p, as_chars(bytes.data() + bytes.size())) != 0) {
    return invalid("the data is not one complete MessagePack value");
  }
  return {};
}

// Measures the next value from its first byte and any length bytes, without moving the cursor. On
// success the header and payload lie wholly inside the buffer, which is what lets callers add them
// to `cur_` unchecked. Nested values are only counted here, not examined.
Result<MsgpackReader::Head> MsgpackReader::head() const {
  std::size_t left = static_cast<std::size_t>(end_ - cur_);
  if (left == 0) return invalid("unexpected end of MessagePack data");
  std::uint8_t c = cur_[0];
  Head h{1, 0, 0};
  // Headers that carry a length: how many length bytes, and what they count.
  std::size_t len_bytes = 0;
  enum { Payload, Elements, Entries } counts = Payload;
  if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
    // fixint, nil, boolean: the header is the whole value
  } else if (c <= 0x8f) {
    // A map entry is a key and a value, so 0x82 (two entries) has four children.
    h.children = 2u * (c & 0x0f);
  } else if (c <= 0x9f) {
    h.children = c & 0x0f;
  } else if (c <= 0xbf) {
    h.payload = c & 0x1f;
  } else if (c == 0xc1) {
    return invalid("reserved MessagePack byte 0xc1");
  } else if (c <= 0xc6) {
    len_bytes = std::size_t{1} << (c - 0xc4);  // bin 8, 16, 32
  } else if (c <= 0xc9) {
    len_bytes = std::size_t{1} << (c - 0xc7);  // ext 8, 16, 32, then a type byte
    h.payload = 1;
  } else if (c <= 0xcb) {
    h.payload = c == 0xca ? 4 : 8;
  } else if (c <= 0xd3) {
    // The low two bits pick the width for both families: 0xcd and 0xd1 each give 1, so 2 bytes.
    h.payload = std::size_t{1} << ((c - 0xcc) & 3);  // uint or int of 8 to 64 bits
  } else if (c <= 0xd8) {
    h.payload = 1 + (std::size_t{1} << (c - 0xd4));  // fixext: type byte and data
  } else if (c <= 0xdb) {
    len_bytes = std::size_t{1} << (c - 0xd9);  // str 8, 16, 32
  } else if (c <= 0xdd) {
    len_bytes = c == 0xdc ? 2 : 4;
    counts = Elements;
  } else {
    len_bytes = c == 0xde ? 2 : 4;
    counts = Entries;
  }
  // The length bytes must be present before `load_be` reads them; this also keeps `left -
  // h.header` below from wrapping.
  if (left < 1 + len_bytes) return invalid("unexpected end of MessagePack data");
  if (len_bytes != 0) {
    // At most 4 bytes are loaded, so doubling a map's count or adding the ext type byte cannot
    // overflow 64 bits.
    std::uint64_t n = load_be(cur_ + 1, len_bytes);
    h.header += len_bytes;
    if (counts == Payload) h.payload += n;
    if (counts == Elements) h.children = n;
    if (counts == Entries) h.children = 2 * n;
  }
  // Every nested value takes at least one byte.
  if (h.payload + h.children > left - h.header) {
    return invalid("unexpected end of MessagePack data");
  }
  return h;
}

Result<MsgpackReader::Kind> MsgpackReader::peek() const {
  if (cur_ == end_) return invalid("unexpected end of MessagePack data");
  switch (mp_typeof(static_cast<char>(*cur_))) {
    case MP_NIL: return Kind::Nil;
    case MP_BOOL: return Kind::Boolean;
    case MP_UINT:
    case MP_INT: return Kind::Integer;
    case MP_FLOAT:
    case MP_DOUBLE: return Kind::Float;
    case MP_STR: return Kind::String;
    case MP_BIN: return Kind::Binary;
    case MP_ARRAY: return Kind::Array;
    case MP_MAP: return Kind::Map;
    case MP_EXT: break;
  }
  return Kind::Extension;
}

std::string MsgpackReader::describe() const {
  auto kind = peek();
  if (!kind) return "nothing";
  switch (*kind) {
    case Kind::Nil: return "nil";
    case Kind::Boolean: return *cur_ == 0xc3 ? "boolean true" : "boolean false";
    case Kind::Integer: {
      if (!head()) return "integer";
      const char* p = as_chars(cur_);
      if (mp_typeof(*p) == MP_UINT) return fmt::format("integer {}", mp_decode_uint(&p));
      return fmt::format("integer {}", mp_decode_int(&p));
    }
    case Kind::Float: return "floating point number";
    case Kind::String: return "string";
    case Kind::Binary: return "binary data";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    case Kind::Extension: return "extension value";
  }
  return "value";
}

Error MsgpackReader::invalid_type(std::string_view expected) const {
  return invalid(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

// The cursor moves only on success. `read_key` in the QR connection decoder relies on that to skip
// an integer key this method has refused.
Result<std::uint64_t> MsgpackReader::read_unsigned(std::string_view expected, std::uint64_t max) {
  TARN_TRY(Kind kind, peek());
  if (kind != Kind::Integer) return invalid_type(expected);
  TARN_CHECK(head());
  const char* p = as_chars(cur_);
  std::uint64_t value;
  if (mp_typeof(*p) == MP_UINT) {
    value = mp_decode_uint(&p);
  } else {
    // Signed encodings may hold non-negative numbers: d0 05 is an int8 of 5 and is accepted, while
    // ff is -1 and is refused.
    std::int64_t signed_value = mp_decode_int(&p);
    if (signed_value < 0) {
      return invalid(fmt::format("invalid value: integer {}, expected {}", signed_value, expected));
    }
    value = static_cast<std::uint64_t>(signed_value);
  }
  if (value > max) {
    return invalid(fmt::format("invalid value: integer {}, expected {}", value, expected));
  }
  cur_ = reinterpret_cast<const std::uint8_t*>(p);
  return value;
}

Result<std::uint32_t> MsgpackReader::read_array(std::string_view expected) {
  TARN_TRY(Kind kind, peek());
  if (kind != Kind::Array) return invalid_type(expected);
  TARN_TRY(Head h, head());
  cur_ += h.header;
  // The cast loses nothing, as an array header carries a count of at most 32 bits.
  return static_cast<std::uint32_t>(h.children);
}

Result<std::uint32_t> MsgpackReader::read_map(std::string_view expected) {
  TARN_TRY(Kind kind, peek());
  if (kind != Kind::Map) return invalid_type(expected);
  TARN_TRY(Head h, head());
  cur_ += h.header;
  return static_cast<std::uint32_t>(h.children / 2);
}

// The returned view points into the input bytes, so it is valid only while they are. The bytes are
// not checked to be UTF-8.
Result<std::string_view> MsgpackReader::read_text(std::string_view expected) {
  TARN_TRY(Kind kind, peek());
  if (kind != Kind::String && kind != Kind::Binary) return invalid_type(expected);
  TARN_TRY(Head h, head());
  std::string_view text(as_chars(cur_ + h.header), static_cast<std::size_t>(h.payload));
  cur_ += h.header + h.payload;
  return text;
}

// Walks nested values with a counter instead of recursion, so deep nesting costs no stack. On an
// error the cursor may already stand partway through the value.
Status MsgpackReader::skip() {
  std::uint64_t pending = 1;
  while (pending > 0) {
    TARN_TRY(Head h, head());
    cur_ += h.header + h.payload;
    // One value is done and its children are now owed. With no children the unsigned sum wraps
    // round to a plain decrement. For 92 01 91 02, which is [1, [2]], `pending` goes 1, 2, 1, 1,
    // 0.
    pending += h.children - 1;
    if (pending > static_cast<std::uint64_t>(end_ - cur_)) {
      return invalid("unexpected end of MessagePack data");
    }
  }
  return {};
}

}  // namespace tarn::config::detail

#include "msgpack_writer.hpp"

#include <msgpuck.h>

#include <cassert>

namespace tarn::config::detail {

namespace {

// Grows `out` by `size` bytes and returns where they start.
char* grow(std::vector<std::uint8_t>& out, std::size_t size) {
  std::size_t at = out.size();
  out.resize(at + size);
  return reinterpret_cast<char*>(out.data() + at);
}

}  // namespace

void MsgpackWriter::array(std::uint32_t count) {
  mp_encode_array(grow(out_, mp_sizeof_array(count)), count);
}

void MsgpackWriter::map(std::uint32_t count) {
  mp_encode_map(grow(out_, mp_sizeof_map(count)), count);
}

void MsgpackWriter::unsigned_int(std::uint64_t value) {
  mp_encode_uint(grow(out_, mp_sizeof_uint(value)), value);
}

void MsgpackWriter::string(std::string_view text) {
  assert(text.size() <= UINT32_MAX);
  auto len = static_cast<std::uint32_t>(text.size());
  // An empty view may have no data pointer; memcpy must not be given null.
  mp_encode_str(grow(out_, mp_sizeof_str(len)), text.empty() ? "" : text.data(), len);
}

}  // namespace tarn::config::detail

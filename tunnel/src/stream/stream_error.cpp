/*
 * Maps the stream's failure codes to Boost error codes and to Error values and back, all from one
 * table of text and kind. stream_error() builds a full Error from a code, with_stream_code() puts
 * a code on an existing Error, and stream_code_of() reads it out again.
 */
#include "tarn/tunnel/stream_error.hpp"

#include "tarn/base/runtime.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tarn::tunnel {

namespace {

struct Entry {
  StreamErrc code;
  std::string_view text;
  ErrorKind kind;
};

// Each code needs a row here: without one, its message is the unknown text, stream_error() treats
// it as an I/O error and stream_code_of() replaces it.
constexpr std::array<Entry, 14> ENTRIES = {{
    {StreamErrc::length_overflowed, "length overflowed", ErrorKind::InvalidData},
    {StreamErrc::length_is_zero, "length is zero", ErrorKind::InvalidData},
    {StreamErrc::length_exceeds, "length exceeds 65535", ErrorKind::InvalidData},
    {StreamErrc::decryption_failed, "decryption failed", ErrorKind::InvalidData},
    {StreamErrc::nonce_exhausted, "nonce exhausted", ErrorKind::InvalidData},
    {StreamErrc::invalid_size_header, "invalid data", ErrorKind::InvalidData},
    {StreamErrc::truncated_size_header, "unexpected end of file", ErrorKind::UnexpectedEof},
    {StreamErrc::declared_size_too_large, "declared size too large", ErrorKind::InvalidData},
    {StreamErrc::empty_block, "empty lz4 block", ErrorKind::InvalidData},
    {StreamErrc::malformed_block, "malformed lz4 block", ErrorKind::InvalidData},
    {StreamErrc::short_block, "lz4 block shorter than declared size", ErrorKind::InvalidData},
    {StreamErrc::bytes_remaining, "bytes remaining on stream", ErrorKind::UnexpectedEof},
    {StreamErrc::encrypt_failed, "failed to encrypt compressed data", ErrorKind::Other},
    {StreamErrc::write_zero, "failed to write frame to transport", ErrorKind::WriteZero},
}};

// Null for a value outside the table; callers must check. The pointer otherwise stays valid for
// the whole program.
const Entry* find(int value) {
  for (const Entry& e : ENTRIES) {
    if (static_cast<int>(e.code) == value) return &e;
  }
  return nullptr;
}

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarn.tunnel"; }
  std::string message(int value) const override {
    const Entry* e = find(value);
    return e ? std::string(e->text) : "unknown tunnel error";
  }
};

}  // namespace

// Every caller gets the same object, which the category comparisons below rely on.
const boost::system::error_category& stream_category() {
  static const Category category;
  return category;
}

// An error whose outer code is foreign or not in the table is reported as decryption_failed, so
// the caller gets a stream code in either case.
boost::system::error_code stream_code_of(const Error& error) {
  boost::system::error_code code(error.outer_code());
  if (code.category() == stream_category() && find(code.value()) != nullptr) return code;
  return make_error_code(StreamErrc::decryption_failed);
}

// length_is_zero, for example, becomes an InvalidData error reading "length is zero" that still
// carries its code.
Error stream_error(const boost::system::error_code& ec) {
  if (ec.category() == stream_category()) {
    if (const Entry* e = find(ec.value())) {
      return with_stream_code(Error::custom(e->kind, std::string(e->text)), e->code);
    }
  }
  return io_error(ec);
}

// Leaves the choice of text and kind to the caller, as when decode() passes on the cipher's own
// message.
Error with_stream_code(Error error, StreamErrc code) {
  return std::move(error).with_code(std::error_code(make_error_code(code)));
}

}  // namespace tarn::tunnel

// The error codes EncryptedTcpStream operations complete with, besides the
// socket's own. Their messages are the codec's and the stream's texts.
#pragma once

#include "tarn/base/error.hpp"

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tarn::tunnel {

enum class StreamErrc {
  length_overflowed = 1,    // "length overflowed"
  length_is_zero,           // "length is zero"
  length_exceeds,           // "length exceeds 65535"
  decryption_failed,        // "decryption failed"
  nonce_exhausted,          // "nonce exhausted"
  invalid_size_header,      // "invalid data"
  truncated_size_header,    // "unexpected end of file"
  declared_size_too_large,  // "declared size too large"
  empty_block,              // "empty lz4 block"
  malformed_block,          // "malformed lz4 block"
  short_block,              // "lz4 block shorter than declared size"
  bytes_remaining,          // "bytes remaining on stream"
  encrypt_failed,           // "failed to encrypt compressed data"
  write_zero,               // "failed to write frame to transport"
};

const boost::system::error_category& stream_category();

inline boost::system::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), stream_category()};
}

// The code an error of the codec carries beside its text. A failure that
// carries none (the codec makes none such) ends the stream as a frame that
// failed decryption.
boost::system::error_code stream_code_of(const Error& error);

// An Error for a code a stream operation completed with: the stream's own
// codes keep their text and kind (invalid data, unexpected end, write
// zero) and carry the code; others are I/O errors as tarn::io_error makes
// them.
Error stream_error(const boost::system::error_code& ec);

// `error` with the stream's `code` beside its outermost message.
Error with_stream_code(Error error, StreamErrc code);

}  // namespace tarn::tunnel

template <>
struct boost::system::is_error_code_enum<tarn::tunnel::StreamErrc> : std::true_type {};

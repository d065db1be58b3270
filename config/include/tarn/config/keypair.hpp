// The key file record: the daemon's static keypair as JSON text.
//
// Written form, exactly: {"p":"<public key>","s":"<private key>"}, each key
// in `Base64`, compact, "p" first, no line end. Read form: one JSON object
// with the members in either order, white space between tokens, members of
// other names ignored; or a two-element array of the "p" text and then the
// "s" text. A missing or repeated "p" or "s", a value that is not valid
// `Base64` text, or anything but white space after the record makes the
// text unusable. The key bytes are taken as they are: their lengths and the
// agreement of the two halves are the Noise layer's business.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tarn/base/result.hpp"
#include "tarn/config/base64.hpp"

namespace tarn::config {

// The field layout of the key file record.
struct KeypairDef {
  Bytes p;  // the public key
  Bytes s;  // the private key

  std::string to_json() const;
  // Errors (InvalidData) describe why the text is unusable.
  static Result<KeypairDef> from_json(std::string_view text);

  bool operator==(const KeypairDef&) const = default;
};

// The keypair as the key store writes and reads it: made from a keypair by
// copying its two byte strings, turned back into one by moving them out.
// Its JSON form is that of `KeypairDef`.
struct KeypairHelper {
  Bytes public_key;
  Bytes private_key;

  static KeypairHelper copy_of(std::span<const std::uint8_t> public_key,
                               std::span<const std::uint8_t> private_key);

  std::string to_json() const;
  static Result<KeypairHelper> from_json(std::string_view text);

  bool operator==(const KeypairHelper&) const = default;
};

}  // namespace tarn::config

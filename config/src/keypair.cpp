/*
 * Converts key pairs to and from a small JSON record whose two fields hold Base64 text. Reading
 * streams parser events into a reader that accepts an object with named fields or an array of two
 * strings, while writing produces the object form. The reader tracks nesting depth so that only
 * events directly inside the record can fill a field. The helper type uses the same format and
 * moves the decoded bytes into its own fields.
 */
#include "tarn/config/keypair.hpp"

#include <fmt/format.h>

#include <optional>

#include "json_reader.hpp"

namespace tarn::config {

namespace {

using detail::JsonEvent;
using Type = JsonEvent::Type;

constexpr std::string_view kRecord = "a key file record (an object with \"p\" and \"s\")";

// Reads the record from SAX events; members other than "p" and "s" are
// skipped whatever they hold.
class KeypairReader final : public detail::JsonConsumer {
 public:
  // The handler runs before the depth changes, so it sees the bracket that closes the record while
  // depth_ is still 1. Content nested in a skipped member arrives at depth 2 or more and bypasses
  // it, so a "p" in there is neither read nor counted as a duplicate.
  Status on_event(JsonEvent& event) override {
    if (depth_ == 0) {
      if (event.type == Type::BeginObject)
        form_ = Form::Object;
      else if (event.type == Type::BeginArray)
        form_ = Form::Array;
      else
        return refuse(detail::invalid_type(event, kRecord));
      ++depth_;
      return {};
    }
    if (depth_ == 1) {
      TARN_CHECK(form_ == Form::Object ? on_member_event(event) : on_element_event(event));
    }
    if (event.type == Type::BeginObject || event.type == Type::BeginArray) ++depth_;
    if (event.type == Type::EndObject || event.type == Type::EndArray) --depth_;
    return {};
  }

  // Both optionals must be set; the closing event of either form refuses the record otherwise, so
  // call this only after read_json succeeds.
  KeypairDef take() && { return KeypairDef{std::move(*p_), std::move(*s_)}; }

 private:
  enum class Form { Object, Array };

  static Error refuse(std::string message) {
    return Error::msg(std::move(message), ErrorKind::InvalidData);
  }

  Status on_member_event(JsonEvent& event) {
    if (event.type == Type::Key) {
      pending_ = nullptr;
      if (event.text == "p") pending_ = &p_;
      if (event.text == "s") pending_ = &s_;
      // Catches a repeated field at its name, before the second value is read. Repeated unknown
      // members pass, since they leave pending_ null.
      if (pending_ != nullptr && pending_->has_value()) {
        return refuse(fmt::format("duplicate field `{}`", event.text));
      }
      pending_name_ = event.text;
      return {};
    }
    if (event.type == Type::EndObject) {
      if (!p_) return refuse("missing field `p`");
      if (!s_) return refuse("missing field `s`");
      return {};
    }
    if (pending_ == nullptr) return {};
    return take_field(event, *pending_, pending_name_);
  }

  Status on_element_event(JsonEvent& event) {
    if (event.type == Type::EndArray) {
      // Elements fill p_ before s_, so a missing s_ means the array held 0 or 1 elements.
      if (!s_) return refuse(fmt::format("invalid length {}, expected {}", p_ ? 1 : 0, kRecord));
      return {};
    }
    if (!p_) return take_field(event, p_, "p");
    if (!s_) return take_field(event, s_, "s");
    // Refuses at the third element without counting the rest, so a longer array is also reported
    // as length 3.
    return refuse(fmt::format("invalid length 3, expected {}", kRecord));
  }

  static Status take_field(const JsonEvent& event, std::optional<Bytes>& field,
                           std::string_view name) {
    if (event.type != Type::String) {
      return refuse(
          fmt::format("field `{}`: {}", name, detail::invalid_type(event, Base64::kExpected)));
    }
    auto bytes = Base64::decode(event.text);
    if (!bytes) return refuse(fmt::format("field `{}`: {}", name, bytes.error().message()));
    // An empty JSON string decodes to zero bytes and still counts as a present field.
    field = std::move(bytes).value();
    return {};
  }

  int depth_ = 0;
  Form form_ = Form::Object;
  std::optional<Bytes> p_;
  std::optional<Bytes> s_;
  // Points into this same reader, so a copied reader would still refer to the fields of its
  // source.
  std::optional<Bytes>* pending_ = nullptr;
  std::string pending_name_;
};

std::string write_record(std::span<const std::uint8_t> p, std::span<const std::uint8_t> s) {
  // Base64 text needs no JSON escaping.
  return fmt::format(R"({{"p":"{}","s":"{}"}})", Base64::encode(p), Base64::encode(s));
}

}  // namespace

std::string KeypairDef::to_json() const { return write_record(p, s); }

Result<KeypairDef> KeypairDef::from_json(std::string_view text) {
  KeypairReader reader;
  TARN_CHECK(detail::read_json(text, reader));
  return std::move(reader).take();
}

// Copies both spans, so the caller's buffers need to live only for the duration of the call.
KeypairHelper KeypairHelper::copy_of(std::span<const std::uint8_t> public_key,
                                     std::span<const std::uint8_t> private_key) {
  return KeypairHelper{Bytes(public_key.begin(), public_key.end()),
                       Bytes(private_key.begin(), private_key.end())};
}

std::string KeypairHelper::to_json() const { return write_record(public_key, private_key); }

Result<KeypairHelper> KeypairHelper::from_json(std::string_view text) {
  TARN_TRY(KeypairDef def, KeypairDef::from_json(text));
  return KeypairHelper{std::move(def.p), std::move(def.s)};
}

}  // namespace tarn::config

#include "json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace tarn::config::detail {

namespace {

// How far the lexer has read, and whether it has asked past the end.
struct ReadState {
  const char* reached;
  bool end_seen = false;
};

// Walks the text like a pointer and publishes how far it got, so that the
// position of the lexer is known at every SAX event.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, ReadState* state) : at_(at), state_(state) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    state_->reached = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // The reader compares with the end before taking each character; finding
  // it equal means it was told the input is over.
  bool operator==(const TrackingIterator& other) const {
    bool equal = at_ == other.at_;
    if (equal) state_->end_seen = true;
    return equal;
  }

 private:
  const char* at_;
  ReadState* state_;
};

using json = nlohmann::json;

class SaxAdapter {
 public:
  SaxAdapter(std::string_view text, const ReadState* state, JsonConsumer& consumer)
      : text_(text), state_(state), consumer_(consumer) {}

  bool null() { return send(JsonEvent::Type::Null, {}); }
  bool boolean(bool value) { return send(JsonEvent::Type::Boolean, value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return number(fmt::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return number(fmt::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& literal) { return number(literal); }
  bool string(json::string_t& value) { return send(JsonEvent::Type::String, std::move(value)); }
  bool binary(json::binary_t&) { return false; }  // not produced by the text reader
  bool key(json::string_t& value) { return send(JsonEvent::Type::Key, std::move(value)); }
  bool start_object(std::size_t) { return send(JsonEvent::Type::BeginObject, {}); }
  bool end_object() { return send(JsonEvent::Type::EndObject, {}); }
  bool start_array(std::size_t) { return send(JsonEvent::Type::BeginArray, {}); }
  bool end_array() { return send(JsonEvent::Type::EndArray, {}); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " identifier and
    // keep its description, which already names line and column.
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = Error::msg(std::string(what), ErrorKind::InvalidData);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 private:
  bool number(std::string literal) {
    // The lexer reads one character past a number before it can tell the
    // number ended, unless the input ended first; that character is not
    // part of what was refused.
    number_lookahead_ = !state_->end_seen;
    bool ok = send(JsonEvent::Type::Number, std::move(literal));
    number_lookahead_ = false;
    return ok;
  }

  bool send(JsonEvent::Type type, std::string text) {
    JsonEvent event{type, std::move(text)};
    Status status = consumer_.on_event(event);
    if (status) return true;
    std::size_t offset = static_cast<std::size_t>(state_->reached - text_.data());
    if (number_lookahead_) --offset;
    std::string_view before = text_.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    error_ = Error::msg(fmt::format("{} at line {}, column {}", std::move(status).error().message(),
                                    line, column),
                        ErrorKind::InvalidData);
    return false;
  }

  std::string_view text_;
  const ReadState* state_;
  JsonConsumer& consumer_;
  std::optional<Error> error_;
  bool number_lookahead_ = false;
};

}  // namespace

std::string json_quoted(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe(const JsonEvent& event) {
  switch (event.type) {
    case JsonEvent::Type::Null: return "null";
    case JsonEvent::Type::Boolean: return fmt::format("boolean {}", event.text);
    case JsonEvent::Type::Number:
      if (event.text.find_first_of(".eE") == std::string::npos) {
        return fmt::format("integer {}", event.text);
      }
      return fmt::format("number {}", event.text);
    case JsonEvent::Type::String: return fmt::format("string {}", json_quoted(event.text));
    case JsonEvent::Type::Key: return fmt::format("member {}", json_quoted(event.text));
    case JsonEvent::Type::BeginObject:
    case JsonEvent::Type::EndObject: return "object";
    case JsonEvent::Type::BeginArray:
    case JsonEvent::Type::EndArray: return "array";
  }
  return "value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Status read_json(std::string_view text, JsonConsumer& consumer) {
  ReadState state{text.data()};
  SaxAdapter sax(text, &state, consumer);
  TrackingIterator first(text.data(), &state);
  TrackingIterator last(text.data() + text.size(), &state);
  if (json::sax_parse(first, last, &sax)) return {};
  if (auto error = sax.take_error()) return std::move(*error);
  return Error::msg("invalid JSON document", ErrorKind::InvalidData);
}

}  // namespace tarn::config::detail

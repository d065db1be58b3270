// A strict, streaming JSON reader that refuses with a position.
//
// nlohmann's DOM parser keeps the last of two members with the same name and
// cannot say where a value that is well-formed but wrong was found. The
// readers of this library need both: a repeated member must be seen, and a
// refusal must name its line and column like a syntax error does. So they
// consume SAX events, and this wrapper tracks how far the lexer has read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/base/result.hpp"

namespace tarn::config::detail {

struct JsonEvent {
  enum class Type {
    Null,
    Boolean,
    Number,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray
  };
  Type type;
  // The text of a string or key; the literal of a number or boolean.
  std::string text;

  bool is_value_start() const {
    return type != Type::Key && type != Type::EndObject && type != Type::EndArray;
  }
};

// `text` as a JSON string, so that any name reads on one line.
std::string json_quoted(std::string_view text);

// How an invalid-type refusal names the value it found: "string \"a\"",
// "integer 5", "number 1.5", "boolean true", "null", "array", "object".
std::string describe(const JsonEvent& event);

// "invalid type: <found>, expected <expected>".
std::string invalid_type(std::string_view found, std::string_view expected);
inline std::string invalid_type(const JsonEvent& event, std::string_view expected) {
  return invalid_type(describe(event), expected);
}

class JsonConsumer {
 public:
  virtual ~JsonConsumer() = default;
  // Takes the next event of the document; an error refuses the document and
  // its message is the description of what was wrong.
  virtual Status on_event(JsonEvent& event) = 0;
};

// Feeds `text` to `consumer` as one JSON document, with nothing but white
// space after it. On failure the error (InvalidData) carries either the
// JSON reader's own syntax error text, which includes line and column, or
// the consumer's refusal followed by " at line L, column C", the position
// just after the token that was refused.
Status read_json(std::string_view text, JsonConsumer& consumer);

}  // namespace tarn::config::detail

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>

#include "tarn/base/text.hpp"
#include "tarn/config/pairing.hpp"

namespace tarn::config {

namespace {

Error invalid(std::string message) {
  return Error::msg(std::move(message), ErrorKind::InvalidData);
}

// TOML's control characters (TOML 1.0.0, "String"): U+0000 to U+001F and U+007F.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// What a one-line literal string ('...') holds: anything but a single quote
// and control characters other than tab.
bool fits_literal(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\'' || (is_control(c) && c != '\t')) return false;
  }
  return true;
}

// What a multi-line literal string ('''...''') holds: anything but three
// single quotes in a row and control characters other than tab and line
// feed. Carriage returns are left out, since a reader may turn CR LF into
// LF, and so is a leading line feed, which the reader trims.
bool fits_multiline_literal(std::string_view text) {
  if (text.starts_with('\n') || text.find("'''") != std::string_view::npos) return false;
  for (unsigned char c : text) {
    if (is_control(c) && c != '\t' && c != '\n') return false;
  }
  return true;
}

// A basic string ("...") with every character TOML does not allow raw
// escaped.
std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> toml_string(std::string_view key, std::string_view text) {
  if (!is_valid_utf8(text)) return invalid(fmt::format("{} is not valid UTF-8", key));
  if (fits_literal(text)) return fmt::format("'{}'", text);
  if (fits_multiline_literal(text)) return fmt::format("'''{}'''", text);
  return basic_string(text);
}

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::none: break;
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating-point number";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
  }
  return "nothing";
}

Result<std::string> read_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return invalid(fmt::format("missing key `{}`", key));
  if (!node->is_string()) {
    return invalid(
        fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(node->type())));
  }
  return node->as_string()->get();
}

}  // namespace

Result<std::string> ConnectionConfig::to_toml() const {
  TARN_TRY(std::string ip_text, toml_string("ip", ip));
  TARN_TRY(std::string hostname_text, toml_string("hostname", hostname));
  TARN_TRY(std::string pubkey_text, toml_string("pubkey", pubkey));
  return fmt::format("ip = {}\nport = {}\nhostname = {}\npubkey = {}\n", ip_text, port,
                     hostname_text, pubkey_text);
}

Result<ConnectionConfig> ConnectionConfig::from_toml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return invalid(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  }
  ConnectionConfig config;
  TARN_TRY(config.ip, read_string(table, "ip"));
  TARN_TRY(config.hostname, read_string(table, "hostname"));
  TARN_TRY(config.pubkey, read_string(table, "pubkey"));
  const toml::node* port = table.get("port");
  if (port == nullptr) return invalid("missing key `port`");
  if (!port->is_integer()) {
    return invalid(
        fmt::format("invalid type for `port`: {}, expected an integer", type_name(port->type())));
  }
  std::int64_t value = port->as_integer()->get();
  if (value < 0 || value > 0xffff) {
    return invalid(fmt::format("invalid value for `port`: {}, expected 0 to 65535", value));
  }
  config.port = static_cast<std::uint16_t>(value);
  return config;
}

}  // namespace tarn::config

#include "tarn/config/paired_computers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "json_reader.hpp"

namespace tarn::config {

namespace {

using detail::JsonEvent;
using Type = JsonEvent::Type;

constexpr std::string_view kDocument = "a list of paired computers (an array)";
constexpr std::string_view kComputer =
    "a computer (an object with `key`, `fingerprint`, `how`, `when` and `address`)";

enum Field { kKey, kFingerprint, kHow, kWhen, kAddress, kFields };
constexpr std::array<std::string_view, kFields> kFieldNames = {"key", "fingerprint", "how", "when",
                                                               "address"};

Error refuse(std::string message) { return Error::msg(std::move(message), ErrorKind::InvalidData); }

// Reads the list from SAX events: an array of flat objects, whose members
// of other names are skipped with whatever they hold.
class ComputersReader final : public detail::JsonConsumer {
 public:
  Status on_event(JsonEvent& event) override {
    if (skipping_ > 0) {
      if (event.type == Type::BeginObject || event.type == Type::BeginArray) ++skipping_;
      if (event.type == Type::EndObject || event.type == Type::EndArray) --skipping_;
      return {};
    }
    switch (state_) {
      case State::Start:
        if (event.type != Type::BeginArray) return refuse(detail::invalid_type(event, kDocument));
        state_ = State::Entry;
        return {};
      case State::Entry:
        if (event.type == Type::EndArray) {
          state_ = State::Done;
          return {};
        }
        list_.emplace_back();
        seen_ = {};
        if (event.type != Type::BeginObject)
          return in_entry(detail::invalid_type(event, kComputer));
        state_ = State::Member;
        return {};
      case State::Member: return on_member(event);
      case State::Value: return on_value(event);
      case State::Done: break;
    }
    return refuse("unexpected value after the document");
  }

  std::vector<PairedComputer> take() && { return std::move(list_); }

 private:
  enum class State { Start, Entry, Member, Value, Done };

  Error in_entry(std::string message) const {
    return refuse(fmt::format("computer {}: {}", list_.size(), message));
  }

  Status on_member(const JsonEvent& event) {
    if (event.type == Type::EndObject) {
      for (std::size_t i = 0; i < kFields; ++i) {
        if (!seen_[i]) return in_entry(fmt::format("missing field `{}`", kFieldNames[i]));
      }
      state_ = State::Entry;
      return {};
    }
    // The only other event here is a key.
    field_ = kFields;
    for (std::size_t i = 0; i < kFields; ++i) {
      if (event.text == kFieldNames[i]) field_ = static_cast<Field>(i);
    }
    if (field_ != kFields && seen_[field_]) {
      return in_entry(fmt::format("duplicate field `{}`", event.text));
    }
    state_ = State::Value;
    return {};
  }

  Status on_value(JsonEvent& event) {
    state_ = State::Member;
    if (field_ == kFields) {
      if (event.type == Type::BeginObject || event.type == Type::BeginArray) skipping_ = 1;
      return {};
    }
    seen_[field_] = true;
    auto name = kFieldNames[field_];
    if (event.type != Type::String) {
      auto expected = field_ == kKey ? Base64::kExpected : std::string_view("a string");
      return in_entry(fmt::format("field `{}`: {}", name, detail::invalid_type(event, expected)));
    }
    auto& computer = list_.back();
    switch (field_) {
      case kKey: {
        auto bytes = Base64::decode(event.text);
        if (!bytes) return in_entry(fmt::format("field `key`: {}", bytes.error().message()));
        computer.key = std::move(bytes).value();
        break;
      }
      case kFingerprint: computer.fingerprint = std::move(event.text); break;
      case kHow: {
        auto how = pairing_kind_from_name(event.text);
        if (!how) {
          return in_entry(
              fmt::format("field `how`: unknown way of pairing {}, expected `qr` or "
                          "`config`",
                          detail::json_quoted(event.text)));
        }
        computer.how = *how;
        break;
      }
      case kWhen: computer.when = std::move(event.text); break;
      case kAddress: computer.address = std::move(event.text); break;
      case kFields: break;
    }
    return {};
  }

  State state_ = State::Start;
  int skipping_ = 0;
  Field field_ = kFields;
  std::array<bool, kFields> seen_{};
  std::vector<PairedComputer> list_;
};

}  // namespace

std::string_view pairing_kind_name(PairingKind kind) {
  return kind == PairingKind::Qr ? "qr" : "config";
}

std::optional<PairingKind> pairing_kind_from_name(std::string_view name) {
  if (name == "qr") return PairingKind::Qr;
  if (name == "config") return PairingKind::Config;
  return std::nullopt;
}

std::string paired_computers_json(const std::vector<PairedComputer>& computers) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& c : computers) {
    nlohmann::ordered_json entry;
    entry["key"] = Base64::encode(c.key);
    entry["fingerprint"] = c.fingerprint;
    entry["how"] = pairing_kind_name(c.how);
    entry["when"] = c.when;
    entry["address"] = c.address;
    list.push_back(std::move(entry));
  }
  // Text that is not UTF-8 (read from a file somebody edited) is replaced
  // rather than refused: the list must always be writable.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<PairedComputer>> parse_paired_computers(std::string_view text) {
  ComputersReader reader;
  TARN_CHECK(detail::read_json(text, reader));
  return std::move(reader).take();
}

}  // namespace tarn::config

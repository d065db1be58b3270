#include "tarn/config/mount.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "json_reader.hpp"

namespace tarn::config {

namespace {

using detail::JsonEvent;
using Type = JsonEvent::Type;

// The position of each name is the numeric value of its MountPreset, which both lookup functions
// cast to and from, so the two orders must change together.
constexpr std::array<std::string_view, 4> kPresetNames = {"photos", "localfiles", "home",
                                                          "documents"};
// Order matters twice: on_kind casts the position to Kind, and kind_name indexes with
// kind.index(). Position 2, for instance, must be the bundle in both.
constexpr std::array<std::string_view, 4> kKindNames = {"path", "icloudbundle", "bundle", "preset"};

constexpr std::string_view kDocument = "a map of mount names to mounts";
constexpr std::string_view kMount =
    "a mount: an object with one member `path`, `icloudbundle`, `bundle` or `preset`";
constexpr std::string_view kPresetValue =
    "a preset: one of `photos`, `localfiles`, `home`, `documents` as a string, or an object "
    "with one of them as its only member and null as its value";

Error refuse(std::string message) { return Error::msg(std::move(message), ErrorKind::InvalidData); }

// Reads the document from SAX events. Nothing in it is skipped, so the
// reader is a plain state machine over the expected shape.
class MountsReader final : public detail::JsonConsumer {
 public:
  Status on_event(JsonEvent& event) override {
    switch (state_) {
      case State::Start:
        if (event.type != Type::BeginObject) return refuse(detail::invalid_type(event, kDocument));
        state_ = State::Name;
        return {};
      case State::Name:
        if (event.type == Type::EndObject) {
          state_ = State::Done;
          return {};
        }
        name_ = std::move(event.text);  // the only other event here is a key
        state_ = State::MountOpen;
        return {};
      case State::MountOpen:
        if (event.type != Type::BeginObject) return in_mount(detail::invalid_type(event, kMount));
        state_ = State::Kind;
        return {};
      case State::Kind: return on_kind(event);
      case State::KindValue: return on_kind_value(event);
      case State::MountClose:
        if (event.type != Type::EndObject) return second_member(event, "mount");
        insert();
        state_ = State::Name;
        return {};
      case State::PresetName: return on_preset_name(event);
      case State::PresetNull:
        if (event.type != Type::Null) return in_mount(detail::invalid_type(event, "null"));
        state_ = State::PresetClose;
        return {};
      case State::PresetClose:
        if (event.type != Type::EndObject) return second_member(event, "preset");
        state_ = State::MountClose;
        return {};
      case State::Done: break;
    }
    return refuse("unexpected value after the document");
  }

  MountList take() && { return std::move(list_); }

 private:
  enum class State {
    Start,
    Name,
    MountOpen,
    Kind,
    KindValue,
    MountClose,
    PresetName,
    PresetNull,
    PresetClose,
    Done
  };
  enum class Kind { Path, ICloudBundle, Bundle, Preset };

  // Relies on name_ still holding the current mount's name; insert() moves it away only after the
  // mount's last check has passed.
  Error in_mount(std::string message) const {
    return refuse(fmt::format("mount {}: {}", detail::json_quoted(name_), message));
  }

  static std::string one_of(const std::array<std::string_view, 4>& names) {
    return fmt::format("`{}`, `{}`, `{}`, `{}`", names[0], names[1], names[2], names[3]);
  }

  // Expects a key event, so that event.text is the name of the extra member.
  Error second_member(const JsonEvent& event, std::string_view what) const {
    return in_mount(fmt::format("{} object has a second member {}, expected exactly one", what,
                                detail::json_quoted(event.text)));
  }

  Status on_kind(const JsonEvent& event) {
    if (event.type == Type::EndObject) {
      return in_mount(fmt::format("empty object, expected {}", kMount));
    }
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (event.text == kKindNames[i]) {
        kind_ = static_cast<Kind>(i);
        state_ = State::KindValue;
        return {};
      }
    }
    return in_mount(fmt::format("unknown mount kind {}, expected one of {}",
                                detail::json_quoted(event.text), one_of(kKindNames)));
  }

  Status on_kind_value(JsonEvent& event) {
    state_ = State::MountClose;
    if (kind_ == Kind::Preset) {
      if (event.type == Type::BeginObject) {
        state_ = State::PresetName;
        return {};
      }
      if (event.type != Type::String) return in_mount(detail::invalid_type(event, kPresetValue));
      return set_preset(event.text);
    }
    if (event.type != Type::String) return in_mount(detail::invalid_type(event, "a string"));
    switch (kind_) {
      case Kind::Path: type_ = MountType::path(std::move(event.text)); break;
      case Kind::ICloudBundle: type_ = MountType::icloudbundle(std::move(event.text)); break;
      case Kind::Bundle: type_ = MountType::bundle(std::move(event.text)); break;
      case Kind::Preset: break;
    }
    return {};
  }

  Status on_preset_name(const JsonEvent& event) {
    if (event.type == Type::EndObject) {
      return in_mount(fmt::format("empty object, expected {}", kPresetValue));
    }
    // The preset is stored from its key alone; the null that must follow carries no information
    // and is merely checked.
    state_ = State::PresetNull;
    return set_preset(event.text);
  }

  Status set_preset(const std::string& name) {
    auto preset = preset_from_name(name);
    if (!preset) {
      return in_mount(fmt::format("unknown preset {}, expected one of {}",
                                  detail::json_quoted(name), one_of(kPresetNames)));
    }
    type_ = MountType::preset(*preset);
    return {};
  }

  // A later mount of the same name replaces the earlier one in its place.
  void insert() {
    // The list size is the index the new entry will get. try_emplace copies name_ for its key, so
    // the name can still be moved into the list below. For the names a, b, a the list ends as a,
    // b, with a holding the type read last.
    auto [it, fresh] = index_.try_emplace(name_, list_.size());
    if (fresh) {
      list_.emplace_back(std::move(name_), std::move(type_));
    } else {
      list_[it->second].second = std::move(type_);
    }
  }

  State state_ = State::Start;
  Kind kind_ = Kind::Path;
  std::string name_;
  MountType type_;
  MountList list_;
  // Maps each name to its position in list_, which stays valid because entries are appended or
  // overwritten but not removed.
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// The value must be one of the declared presets, since the array access is not range-checked.
std::string_view preset_name(MountPreset preset) {
  return kPresetNames[static_cast<std::size_t>(preset)];
}

// Matches exactly, including case; "home" is found at position 2 and cast to the preset with that
// value.
std::optional<MountPreset> preset_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPresetNames.size(); ++i) {
    if (name == kPresetNames[i]) return static_cast<MountPreset>(i);
  }
  return std::nullopt;
}

std::string_view MountType::kind_name() const { return kKindNames[kind.index()]; }

// The list is taken only after the whole document was accepted, so an error in a late mount
// discards the earlier ones too.
Result<MountList> parse_mounts(std::string_view text) {
  MountsReader reader;
  TARN_CHECK(detail::read_json(text, reader));
  return std::move(reader).take();
}

}  // namespace tarn::config

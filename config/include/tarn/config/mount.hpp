// The mount model and the reading of "mounts.json".
//
// A mount is a named entry point of the WebDAV tree bound to one place on
// the device. This module only holds the types and reads them from JSON
// text; where a mount leads and how the list becomes the live table is the
// daemon's business. It does no file access.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/base/result.hpp"

namespace tarn::config {

// The fixed places a mount can stand for, in this order.
enum class MountPreset { photos, localfiles, home, documents };

// "photos", "localfiles", "home", "documents": the JSON names.
std::string_view preset_name(MountPreset preset);
// Exact, case-sensitive match of a JSON name.
std::optional<MountPreset> preset_from_name(std::string_view name);

// What one mount is bound to: exactly one of four kinds, each with its value.
struct MountType {
  // A folder, used exactly as written (not made absolute, not normalised).
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  // The dotted identifier of an app's iCloud Drive container.
  struct ICloudBundle {
    std::string id;
    bool operator==(const ICloudBundle&) const = default;
  };
  // The identifier an app data or app group container declares.
  struct Bundle {
    std::string id;
    bool operator==(const Bundle&) const = default;
  };
  struct Preset {
    MountPreset preset;
    bool operator==(const Preset&) const = default;
  };

  std::variant<Path, ICloudBundle, Bundle, Preset> kind;

  static MountType path(std::string path) { return {Path{std::move(path)}}; }
  static MountType icloudbundle(std::string id) { return {ICloudBundle{std::move(id)}}; }
  static MountType bundle(std::string id) { return {Bundle{std::move(id)}}; }
  static MountType preset(MountPreset preset) { return {Preset{preset}}; }

  // "path", "icloudbundle", "bundle" or "preset": the JSON name of the kind.
  std::string_view kind_name() const;

  bool operator==(const MountType&) const = default;
};

// The mount list: names (any Unicode text, not validated here) with their
// mounts. Each name occurs once; entries are in the order in which their
// names first appeared in the document. That order carries no meaning.
using MountList = std::vector<std::pair<std::string, MountType>>;

// Reads the whole text of "mounts.json": one JSON object whose every member
// is a mount, the member's name the mount name and its value an object with
// exactly one member, the kind ("path", "icloudbundle", "bundle" or
// "preset", lower case) and its value (a string; for "preset" a preset name
// as a string, or an object with one preset name whose value is null). A
// later member with the same mount name replaces the earlier one. All or
// nothing: the first thing wrong rejects the document with an InvalidData
// error whose text is the JSON reader's description, with line and column.
Result<MountList> parse_mounts(std::string_view text);

}  // namespace tarn::config

// Sample device data for tests and the demo: app containers with their
// metadata lists, as the device's container manager leaves them.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::testing {

enum class PlistEncoding { Xml, Binary };

// What a container's metadata list declares as its identifier.
struct Identifier {
  enum class Kind { Text, Number, Array, Missing } kind = Kind::Text;
  std::string text;
  static Identifier of(std::string id) { return {Kind::Text, std::move(id)}; }
  static Identifier number() { return {Kind::Number, {}}; }
  static Identifier array() { return {Kind::Array, {}}; }
  static Identifier missing() { return {Kind::Missing, {}}; }
};

// Makes `folder` and writes its ".com.apple.mobile_container_manager.metadata.plist".
void write_container(const std::filesystem::path& folder, const Identifier& identifier,
                     PlistEncoding encoding);

}  // namespace tarn::testing

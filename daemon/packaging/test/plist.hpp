// Reading the packaging's property lists with libplist, as launchd and the
// code-signing tools read them.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::packaging {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// The root of the XML property list in `file`, or null when it does not
// parse.
PlistPtr read_plist(const std::filesystem::path& file);

// Typed look-ups in a dictionary: nothing when the key is missing or holds
// another type.
std::optional<std::string> string_at(plist_t dict, const char* key);
std::optional<bool> bool_at(plist_t dict, const char* key);
std::optional<std::uint64_t> integer_at(plist_t dict, const char* key);
std::optional<std::vector<std::string>> strings_at(plist_t dict, const char* key);
std::vector<std::string> keys_of(plist_t dict);

}  // namespace tarn::packaging

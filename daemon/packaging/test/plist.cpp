/*
 * Parses an XML property list into a libplist tree and copies typed values out of it. The root
 * must outlive each look-up, because the nodes found on the way belong to its tree; the results do
 * not depend on it. A null root counts as a dictionary without keys, so look-ups after a failed
 * parse simply find nothing.
 */
#include "plist.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarn::packaging {

PlistPtr read_plist(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  plist_t root = nullptr;
  // A file that cannot be opened also reads as empty text, so it skips the parser and leaves the
  // root null.
  if (!text.empty()) plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  return PlistPtr(root, plist_free);
}

namespace {
// The node is borrowed from the dictionary and must not be freed.
plist_t item(plist_t dict, const char* key, plist_type type) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_t node = plist_dict_get_item(dict, key);
  return node != nullptr && plist_get_node_type(node) == type ? node : nullptr;
}

std::string text_of(plist_t node) {
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string text = raw ? raw : "";
  // libplist hands out an allocated copy of the string, which the caller has to free.
  std::free(raw);
  return text;
}
}  // namespace

std::optional<std::string> string_at(plist_t dict, const char* key) {
  plist_t node = item(dict, key, PLIST_STRING);
  if (!node) return std::nullopt;
  return text_of(node);
}

std::optional<bool> bool_at(plist_t dict, const char* key) {
  plist_t node = item(dict, key, PLIST_BOOLEAN);
  if (!node) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::optional<std::uint64_t> integer_at(plist_t dict, const char* key) {
  plist_t node = item(dict, key, PLIST_UINT);
  if (!node) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

std::optional<std::vector<std::string>> strings_at(plist_t dict, const char* key) {
  plist_t node = item(dict, key, PLIST_ARRAY);
  if (!node) return std::nullopt;
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
    plist_t element = plist_array_get_item(node, i);
    // One element of another type discards the whole list, while an empty array gives an empty
    // list.
    if (plist_get_node_type(element) != PLIST_STRING) return std::nullopt;
    out.push_back(text_of(element));
  }
  return out;
}

std::vector<std::string> keys_of(plist_t dict) {
  std::vector<std::string> keys;
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    // A null key marks the end of the dictionary.
    if (key == nullptr) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(it);
  return keys;
}

}  // namespace tarn::packaging

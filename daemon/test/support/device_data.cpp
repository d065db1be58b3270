#include "tarn/testing/device_data.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

namespace tarn::testing {

void write_container(const std::filesystem::path& folder, const Identifier& identifier,
                     PlistEncoding encoding) {
  std::filesystem::create_directories(folder);
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "MCMMetadataContentClass", plist_new_uint(2));
  switch (identifier.kind) {
    case Identifier::Kind::Text:
      plist_dict_set_item(dict, "MCMMetadataIdentifier", plist_new_string(identifier.text.c_str()));
      break;
    case Identifier::Kind::Number:
      plist_dict_set_item(dict, "MCMMetadataIdentifier", plist_new_uint(12345));
      break;
    case Identifier::Kind::Array:
      plist_dict_set_item(dict, "MCMMetadataIdentifier", plist_new_array());
      break;
    case Identifier::Kind::Missing: break;
  }
  char* data = nullptr;
  uint32_t len = 0;
  if (encoding == PlistEncoding::Xml) {
    plist_to_xml(dict, &data, &len);
  } else {
    plist_to_bin(dict, &data, &len);
  }
  std::ofstream(folder / ".com.apple.mobile_container_manager.metadata.plist", std::ios::binary)
      .write(data, len);
  std::free(data);
  plist_free(dict);
}

}  // namespace tarn::testing

// The If request header (RFC 4918 section 10.4).
//
//   If = ( 1*No-tag-list | 1*Tagged-list )
//   Tagged-list = Resource-Tag 1*List
//   List = "(" 1*Condition ")"
//   Condition = ["Not"] ( State-token | "[" entity-tag "]" )
#pragma once

#include "tarn/base/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::dav {

struct IfCondition {
  bool negated = false;
  bool is_etag = false;
  // The state token (without the angle brackets) or the entity tag (with
  // its quotes and any W/ prefix).
  std::string value;
};

struct IfList {
  // The resource the list is about; none means the request's resource.
  std::optional<std::string> tag;
  std::vector<IfCondition> conditions;
};

// Parses the header value; malformed headers are refused (InvalidInput).
Result<std::vector<IfList>> parse_if_header(std::string_view value);

}  // namespace tarn::dav

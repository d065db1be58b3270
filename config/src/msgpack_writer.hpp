// Writing MessagePack values, each in its smallest encoding.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::config::detail {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void array(std::uint32_t count);
  void map(std::uint32_t count);
  void unsigned_int(std::uint64_t value);
  void string(std::string_view text);  // at most 2^32 - 1 bytes

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace tarn::config::detail

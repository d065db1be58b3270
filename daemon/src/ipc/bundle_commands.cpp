#include "tarn/base/text.hpp"
#include "tarn/daemon/bundles.hpp"
#include "tarn/daemon/commands.hpp"

#include <nlohmann/json.hpp>

namespace tarn::daemon {

namespace fs = std::filesystem;

Result<std::string> json_string_array(const std::vector<std::string>& items) {
  try {
    // dump() throws when a string is not valid UTF-8; the catch turns that into an error value. An
    // empty list gives "[]".
    return nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::msg(e.what()).context("failed to serialize json");
  }
}

namespace {

Task<Result<std::string>> list_bundles(const DevicePaths& paths) {
  TARN_CO_TRY(const BundleMap* map, co_await bundles(paths));
  std::vector<std::string> ids;
  for (const auto& [id, folder] : *map) {
    if (!trim_unicode(id).empty()) ids.push_back(id);
  }
  co_return json_string_array(ids);
}

Task<Result<std::string>> list_icloud(const DevicePaths& paths) {
  TARN_CO_TRY(auto names, co_await rt::blocking([&]() -> Result<std::vector<std::string>> {
                std::error_code ec;
                fs::directory_iterator it(paths.mobile_documents(), ec);
                if (ec) return Error::io(ec).context("failed to read iCloud bundles!");
                std::vector<std::string> out;
                // An entry that cannot be fetched ends the listing with what we have.
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                  if (ec) break;
                  std::string name = it->path().filename().string();
                  if (!is_valid_utf8(name) || trim_unicode(name).empty()) continue;
                  std::replace(name.begin(), name.end(), '~', '.');
                  out.push_back(std::move(name));
                }
                return out;
              }));
  co_return json_string_array(names);
}

}  // namespace

Task<Result<std::string>> bundles_command(const CommandContext& context) {
  co_return (co_await list_bundles(context.paths)).context("failed to list app bundles");
}

Task<Result<std::string>> icloud_bundles_command(const CommandContext& context) {
  co_return (co_await list_icloud(context.paths)).context("failed to list icloud bundles");
}

}  // namespace tarn::daemon

// Control requests as the control socket hands them on (the text before the
// first NUL, valid UTF-8) into the command dispatcher, pairing codes among
// them. A pairing code is answered "ok" exactly when it decodes, and any
// other text that is no command fails as a bad code, never as anything
// else.
//
// The commands work in a scratch folder, and the pairing tasks they start go
// to an executor that never runs: the fuzzer sends no datagram.
#include "tarn/base/runtime.hpp"
#include "tarn/base/text.hpp"
#include "tarn/config/pairing.hpp"
#include "tarn/daemon/commands.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace tarn;
namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tarn-commands-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    fs::create_directories(dir / "storage");
    fs::create_directories(dir / "mobile");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

rt::Runtime& runtime() {
  static rt::Runtime instance(1, 2);
  return instance;
}

constexpr std::array<std::string_view, 7> kWords = {"reload-mounts",  "regenerate-keys",
                                                    "pubkey",         "bundles",
                                                    "icloud-bundles", "generate-config",
                                                    "computers"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string request(in.substr(0, in.find('\0')));
  if (!is_valid_utf8(request)) return 0;

  asio::io_context parked;
  daemon::DevicePaths paths{scratch.dir / "storage", scratch.dir / "control.sock",
                            scratch.dir / "mobile"};
  static auto computers = daemon::PairedComputers::load(paths.computers_file());
  daemon::CommandContext context{paths, parked.get_executor(), 28988, computers};
  std::optional<Result<std::string>> reply;
  runtime().block_on([](std::optional<Result<std::string>>& out,
                        const daemon::CommandContext& context, std::string request) -> Task<void> {
    out.emplace(co_await daemon::run_command(context, std::move(request)));
  }(reply, context, request));

  for (auto word : kWords) {
    if (request == word) return 0;
  }
  if (request.starts_with(daemon::kForgetComputerPrefix)) return 0;
  bool decodes =
      request.starts_with(config::kPairingCodePrefix) &&
      config::from_base64(std::string_view(request).substr(config::kPairingCodePrefix.size())).ok();
  if (decodes != reply->ok()) std::abort();
  if (*reply && **reply != "ok") std::abort();
  if (!*reply && reply->error().message() != "failed to process qr code") std::abort();
  return 0;
}

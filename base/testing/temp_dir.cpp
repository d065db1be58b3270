#include "tarn/testing/temp_dir.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

namespace tarn::testing {

namespace {
// Names tried before giving up: a clash among six random characters is rare
// enough that a hundred in a row means something else is wrong.
constexpr int kAttempts = 100;
}  // namespace

// create_directory makes the folder only when it is not there (as mkdtemp
// does, on every system), so two tests never share one.
TempDir::TempDir(std::string_view label) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = "tarn-" + std::string(label) + "-";
    for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      str_ = path_.string();
      return;
    }
    if (ec) throw std::system_error(ec, "cannot create a folder in " + base.string());
  }
  throw std::runtime_error("no free folder name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarn::testing

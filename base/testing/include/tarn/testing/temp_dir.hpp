// A fresh folder for one test under the system's temporary folder,
// removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn::testing {

class TempDir {
 public:
  // Named "tarn-LABEL-" and six random characters, so that a folder left
  // behind by a crashed test says which test made it.
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as text, for code that joins paths as strings.
  const std::string& str() const { return str_; }
  // A name inside it.
  std::string file(std::string_view rel) const { return str() + "/" + std::string(rel); }

 private:
  std::filesystem::path path_;
  std::string str_;
};

}  // namespace tarn::testing

// The places on the device that the daemon uses. Every component takes them
// as a parameter; only the program's entry point passes the device's fixed
// paths, so tests can point components anywhere.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarn::daemon {

struct DevicePaths {
  // The storage directory: mounts.json, tarn.key, computers.json,
  // daemon.log, crash.log.
  std::filesystem::path storage;
  // The control socket.
  std::filesystem::path control_socket;
  // The mobile user's home; the camera roll, documents, iCloud folders and
  // containers lie below it.
  std::filesystem::path mobile;

  std::filesystem::path mounts_file() const { return storage / "mounts.json"; }
  std::filesystem::path key_file() const { return storage / "tarn.key"; }
  std::filesystem::path computers_file() const { return storage / "computers.json"; }
  std::filesystem::path log_file() const { return storage / "daemon.log"; }
  std::filesystem::path crash_file() const { return storage / "crash.log"; }

  std::filesystem::path camera_roll() const { return mobile / "Media" / "DCIM"; }
  std::filesystem::path documents() const { return mobile / "Documents"; }
  std::filesystem::path mobile_documents() const { return mobile / "Library" / "Mobile Documents"; }
  std::filesystem::path app_groups() const { return mobile / "Containers" / "Shared" / "AppGroup"; }
  std::filesystem::path app_data() const { return mobile / "Containers" / "Data" / "Application"; }
};

}  // namespace tarn::daemon

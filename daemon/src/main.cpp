// tarn_server: the device-side daemon. It reads no command line, no
// environment and no configuration besides its own files.
#include "tarn/config/port.hpp"
#include "tarn/daemon/startup.hpp"

int main() {
  const tarn::daemon::DevicePaths device{
      .storage = "/var/mobile/Library/local.tarn.daemon",
      .control_socket = "/tmp/local.tarn.daemon.sock",
      .mobile = "/var/mobile",
  };
  return tarn::daemon::daemon_main(device, tarn::config::kTunnelPort);
}

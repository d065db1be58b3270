// The two system calls of this library: the local address and the host name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tarn/config/pairing.hpp"
#include "tarn/base/text.hpp"

namespace tarn::config {

namespace {

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4_socket_address(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host_order_address);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

Result<boost::asio::ip::address> get_local_ip() {
  return get_local_ip(boost::asio::ip::address_v4(kRouteProbeAddress));
}

Result<boost::asio::ip::address> get_local_ip(const boost::asio::ip::address_v4& destination) {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return Error::last_os_error().context("failed to bind udp socket");
  sockaddr_in any = ipv4_socket_address(INADDR_ANY, 0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::last_os_error().context("failed to bind udp socket");
  }
  // A UDP connect sends nothing: it only makes the system pick the route,
  // and with it the local address.
  sockaddr_in to = ipv4_socket_address(destination.to_uint(), 80);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return Error::last_os_error().context("failed to connect socket");
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Error::last_os_error().context("failed to get local address");
  }
  return boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr)));
}

Result<std::string> get_hostname() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  if (max <= 0) max = 255;
  std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) {
    return Error::last_os_error().context("failed to get hostname");
  }
  // gethostname need not terminate a name it had to cut.
  std::string name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  if (!is_valid_utf8(name)) return Error::msg("failed to convert hostname to string");
  return name;
}

}  // namespace tarn::config

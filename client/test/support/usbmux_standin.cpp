// A stand-in for the USB multiplexing daemon, for the tests of
// `tarn connect --usb`: it speaks the multiplexer's property-list protocol
// on a Unix socket and, for "Connect", joins the client's connection to a
// TCP port on this machine's loopback, as the real one joins it to the
// device's port over the cable. One device is attached.
//
//   usbmux_standin SOCKET UDID
//
// Every message is a 16-byte header (length including the header, version
// 1, type 8 for a property list, a tag the answer repeats; little-endian)
// and an XML property list. Each "Connect" it serves is printed on
// standard output as "connect PORT".
#include <plist/plist.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kDeviceId = 1;
constexpr std::uint32_t kPlistVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;
// Messages of the protocol are small; a larger length is a broken client.
constexpr std::uint32_t kMaxMessage = 1 << 20;
std::string g_udid;

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool send_plist(int fd, plist_t message, std::uint32_t tag) {
  char* xml = nullptr;
  std::uint32_t size = 0;
  plist_to_xml(message, &xml, &size);
  std::uint32_t header[4] = {16 + size, kPlistVersion, kPlistMessage, tag};
  bool ok = write_all(fd, header, sizeof header) && write_all(fd, xml, size);
  free(xml);
  return ok;
}

bool send_result(int fd, std::uint32_t tag, std::uint64_t number) {
  plist_t r = plist_new_dict();
  plist_dict_set_item(r, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(r, "Number", plist_new_uint(number));
  bool ok = send_plist(fd, r, tag);
  plist_free(r);
  return ok;
}

plist_t attached() {
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
  plist_dict_set_item(props, "DeviceID", plist_new_uint(kDeviceId));
  plist_dict_set_item(props, "LocationID", plist_new_uint(0x14100000));
  plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
  plist_dict_set_item(props, "SerialNumber", plist_new_string(g_udid.c_str()));
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "MessageType", plist_new_string("Attached"));
  plist_dict_set_item(d, "DeviceID", plist_new_uint(kDeviceId));
  plist_dict_set_item(d, "Properties", props);
  return d;
}

// Copies bytes both ways until either side ends.
void splice(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, std::size_t(n))) return;
    }
  }
}

std::string string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string out(s);
  free(s);
  return out;
}

std::uint64_t uint_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  std::uint64_t v = 0;
  if (node != nullptr && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &v);
  return v;
}

void serve(int client) {
  for (;;) {
    std::uint32_t header[4];
    if (!read_all(client, header, sizeof header)) break;
    if (header[0] < 16 || header[0] > kMaxMessage) break;
    std::vector<char> body(header[0] - 16);
    if (!read_all(client, body.data(), body.size())) break;
    std::uint32_t tag = header[3];
    if (header[1] != kPlistVersion || header[2] != kPlistMessage) {
      send_result(client, tag, 6);  // bad version
      continue;
    }
    plist_t message = nullptr;
    plist_from_xml(body.data(), std::uint32_t(body.size()), &message);
    if (message == nullptr || plist_get_node_type(message) != PLIST_DICT) {
      send_result(client, tag, 1);
      if (message) plist_free(message);
      continue;
    }
    auto type = string_item(message, "MessageType");
    if (type == "ListDevices") {
      plist_t list = plist_new_array();
      plist_array_append_item(list, attached());
      plist_t reply = plist_new_dict();
      plist_dict_set_item(reply, "DeviceList", list);
      send_plist(client, reply, tag);
      plist_free(reply);
    } else if (type == "Listen") {
      send_result(client, tag, 0);
      plist_t a = attached();
      send_plist(client, a, 0);
      plist_free(a);
    } else if (type == "ReadBUID") {
      plist_t reply = plist_new_dict();
      plist_dict_set_item(reply, "BUID", plist_new_string("00000000-0000-0000-0000-000000000000"));
      send_plist(client, reply, tag);
      plist_free(reply);
    } else if (type == "Connect") {
      // The port travels in network byte order inside the integer.
      auto port = ntohs(std::uint16_t(uint_item(message, "PortNumber")));
      bool ours = uint_item(message, "DeviceID") == kDeviceId;
      int upstream = ours ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (upstream < 0 ||
          ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (upstream >= 0) ::close(upstream);
        send_result(client, tag, ours ? 3 : 2);  // refused, or no such device
        plist_free(message);
        continue;
      }
      std::printf("connect %u\n", unsigned(port));
      std::fflush(stdout);
      send_result(client, tag, 0);
      plist_free(message);
      splice(client, upstream);
      ::close(upstream);
      break;
    } else {
      send_result(client, tag, 1);
    }
    plist_free(message);
  }
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usbmux_standin SOCKET UDID\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  g_udid = argv[2];
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("usbmux_standin: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, client).detach();
  }
}

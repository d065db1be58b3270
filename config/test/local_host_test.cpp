#include <gtest/gtest.h>

#include "tarn/base/platform/program.hpp"
#include "tarn/base/text.hpp"
#include "tarn/config/pairing.hpp"

namespace tarn::config {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalIp, IsTheSourceAddressOfTheRoute) {
  auto local = get_local_ip(ip::make_address_v4("127.0.0.1"));
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(*local, ip::make_address("127.0.0.1"));
}

TEST(LocalIp, ConnectFailureCarriesTheSystemError) {
  // Connecting a UDP socket to the broadcast address without SO_BROADCAST is
  // refused by the system.
  auto local = get_local_ip(ip::address_v4::broadcast());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "failed to connect socket");
  EXPECT_NE(local.error().raw_os_error(), 0);
  EXPECT_EQ(local.error().chain().size(), 2u);
}

TEST(LocalIp, FixedAddressGivesAnIpv4AddressOrNoRoute) {
  // Whether this machine has a default route is not up to the test; either
  // outcome must have its proper shape.
  auto local = get_local_ip();
  if (local) {
    EXPECT_TRUE(local->is_v4());
    EXPECT_FALSE(local->is_unspecified());
  } else {
    EXPECT_EQ(local.error().message(), "failed to connect socket");
    EXPECT_NE(local.error().raw_os_error(), 0);
  }
}

// What the system's own hostname program says, on every system.
TEST(Hostname, IsTheSystemNodeName) {
  auto said = platform::run_program({"hostname"});
  if (said.status != 0) GTEST_SKIP() << "no hostname program to compare with";
  while (!said.out.empty() && (said.out.back() == '\n' || said.out.back() == '\r'))
    said.out.pop_back();
  auto name = get_hostname();
  ASSERT_TRUE(name) << name.error().to_string();
  // Windows' hostname program says the name in capitals; names are the
  // same whatever their case.
  EXPECT_TRUE(ascii_iequals(*name, said.out)) << *name << " vs " << said.out;
}

}  // namespace
}  // namespace tarn::config

// What a failed tunnel is called and which advice goes with it: chosen by
// the code beside the error's outermost text, never by the text.
#include "tarn/client/app.hpp"
#include "tarn/tunnel/tunnel_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarn::client {
namespace {

using tunnel::TunnelErrc;

Profile phone() {
  Profile p;
  p.name = "phone";
  p.connection.ip = "192.0.2.7";
  p.connection.port = 28988;
  p.connection.hostname = "phones-iphone";
  return p;
}

TEST(TunnelAdvice, HeadlineAndHintFollowTheCode) {
  struct Case {
    const char* name;
    Error error;
    bool usb;
    std::string headline;   // empty: the error is left as it is
    std::string hint_part;  // empty: no hint
  } cases[] = {
      {"not there",
       tunnel::tunnel_error(TunnelErrc::connect_failed, Error::from_errno(ECONNREFUSED)), false,
       "cannot reach phone at 192.0.2.7:28988", "--address IP"},
      {"not there over usb", tunnel::tunnel_error(TunnelErrc::connect_failed, Error::msg("gone")),
       true, "cannot reach phone over USB", "usbmuxd"},
      {"refused",
       tunnel::tunnel_error(TunnelErrc::opening_refused, Error::of_kind(ErrorKind::UnexpectedEof)),
       false, "phone at 192.0.2.7:28988 refused the tunnel", "Pair again"},
      {"handshake",
       tunnel::tunnel_error(TunnelErrc::handshake_failed, Error::msg("decryption failed")), false,
       "the secure handshake with phone at 192.0.2.7:28988 failed", "Pair again"},
      // The same words without the code are someone else's error.
      {"text alone", Error::from_errno(ECONNREFUSED).context(std::string(tunnel::CONNECT_FAILED)),
       false, "", ""},
      // A layer that put its own words in front took the meaning over.
      {"wrapped",
       tunnel::tunnel_error(TunnelErrc::opening_refused, Error::msg("x")).context("while pairing"),
       false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error explained = explain_tunnel_error(c.error, phone(), c.usb);
    if (c.headline.empty()) {
      EXPECT_EQ(explained.chain(), c.error.chain());
    } else {
      EXPECT_EQ(explained.message(), c.headline);
      EXPECT_EQ(std::vector<std::string>(explained.chain().begin() + 1, explained.chain().end()),
                c.error.chain());
    }
    std::string hint = tunnel_error_hint(c.error, phone(), c.usb);
    if (c.hint_part.empty()) {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_NE(hint.find(c.hint_part), std::string::npos) << hint;
      EXPECT_EQ(hint, tunnel_hint(c.error.outer_code(), phone(), c.usb));
    }
  }
}

}  // namespace
}  // namespace tarn::client

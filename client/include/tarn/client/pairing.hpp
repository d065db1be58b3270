// The pairing client's half of QR pairing: the code it shows, and how it
// takes the device's one-datagram answer.
//
//   computer                                   device
//   shows "TA42~" + base64(QrConnection{ip, port, code})
//                       (scanned by the app, handed to the daemon)
//   UDP ip:port  <-------  code (32 bytes) + [host name, port, public key]
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/config/pairing.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tarn::client {

// A fresh code for this computer's static public key: a nonce from the
// system's random source and the commitment to the key
// (tunnel::commit_pairing_code). The device pairs the first tunnel whose
// key the code commits to, so only this computer can use the answer.
Result<config::PairingCode> fresh_pairing_code(std::span<const std::uint8_t> computer_key);

// The text the QR code carries: "TA42~" and the base64 of the record.
std::string pairing_code_text(const config::QrConnection& connection);

// What one datagram on the pairing port says.
// - nothing: it is not an answer to this code (too short, or its first 32
//   bytes differ); it is ignored, since anyone may send to the port;
// - an error: it carries the code but cannot be used (the record does not
//   decode, the port is 0, the key has the wrong length);
// - the device's connection configuration: the address is the datagram's
//   source, the port, host name and key those of the record.
Result<std::optional<config::ConnectionConfig>> read_pairing_reply(
    std::span<const std::uint8_t> datagram, const config::PairingCode& code,
    const boost::asio::ip::address& source);

// "2:05", "0:09": the time left as the countdown shows it (rounded up to
// whole seconds).
std::string format_countdown(std::chrono::steady_clock::duration left);

// Waits on `socket` for the device's answer to `code`, for at most
// `timeout`, calling `tick` with the time left when the wait starts and
// then once a second. Datagrams that are not answers to the code are
// skipped. Fails with TimedOut when the time runs out.
Task<Result<config::ConnectionConfig>> await_pairing_reply(
    boost::asio::ip::udp::socket& socket, const config::PairingCode& code,
    std::chrono::steady_clock::duration timeout,
    std::function<void(std::chrono::steady_clock::duration)> tick);

}  // namespace tarn::client

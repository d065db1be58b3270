// The paired computers file, "computers.json": the computers whose static
// keys the daemon lets in, and the same list as the "computers" command
// replies with.
//
// Written form, exactly: a compact JSON array of objects, one per computer
// in the order they were paired, each with the members in this order:
//
//   [{"key":"<Base64>","fingerprint":"SHA256:...","how":"qr",
//     "when":"2025-01-02T03:04:05Z","address":"192.168.1.20"}]
//
// `how` is "qr" (a pairing code handed in by the app) or "config" (the
// first computer in after "generate-config"); `when` the time of pairing in
// UTC (RFC 3339, whole seconds); `address` the computer's IP address then.
// An empty list is "[]" and means that nobody is let in.
//
// Read form: the same array, with white space between tokens and members
// in any order; members of other names are skipped whatever they hold, so
// a later version may add some. A missing or repeated member, a member of
// the wrong type, a `key` that is not `Base64` text or an unknown `how`
// refuses the whole text. What the key must be (its length, the
// fingerprint that goes with it, each key listed once) is for the daemon to
// check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/result.hpp"
#include "tarn/config/base64.hpp"

namespace tarn::config {

enum class PairingKind { Qr, Config };

// "qr" or "config".
std::string_view pairing_kind_name(PairingKind kind);
std::optional<PairingKind> pairing_kind_from_name(std::string_view name);

struct PairedComputer {
  Bytes key;
  std::string fingerprint;
  PairingKind how = PairingKind::Qr;
  std::string when;
  std::string address;

  bool operator==(const PairedComputer&) const = default;
};

// The written form above.
std::string paired_computers_json(const std::vector<PairedComputer>& computers);

// Errors (InvalidData) say what was wrong and where: "computer 2: missing
// field `how`" and the line and column.
Result<std::vector<PairedComputer>> parse_paired_computers(std::string_view text);

}  // namespace tarn::config

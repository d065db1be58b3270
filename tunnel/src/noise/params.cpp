#include "tarn/tunnel/noise/params.hpp"

#include <algorithm>
#include <vector>

namespace tarn::tunnel::noise {

bool TokenList::contains(Token t) const { return std::find(begin(), end(), t) != end(); }

namespace {

constexpr TokenList tokens(std::initializer_list<Token> list) {
  TokenList out;
  for (Token t : list) out.tokens[out.count++] = t;
  return out;
}

using enum Token;

constexpr TokenList NONE{};

constexpr HandshakePattern pattern(std::string_view name, TokenList ipre, TokenList rpre,
                                   std::initializer_list<TokenList> messages) {
  HandshakePattern p{name, ipre, rpre, {}, 0};
  for (const TokenList& m : messages) p.messages[p.message_count++] = m;
  return p;
}

// Sections 7.4 and 7.5 of the framework, in its order.
constexpr HandshakePattern PATTERNS[] = {
    pattern("N", NONE, tokens({S}), {tokens({E, ES})}),
    pattern("K", tokens({S}), tokens({S}), {tokens({E, ES, SS})}),
    pattern("X", NONE, tokens({S}), {tokens({E, ES, S, SS})}),
    pattern("NN", NONE, NONE, {tokens({E}), tokens({E, EE})}),
    pattern("NK", NONE, tokens({S}), {tokens({E, ES}), tokens({E, EE})}),
    pattern("NX", NONE, NONE, {tokens({E}), tokens({E, EE, S, ES})}),
    pattern("KN", tokens({S}), NONE, {tokens({E}), tokens({E, EE, SE})}),
    pattern("KK", tokens({S}), tokens({S}), {tokens({E, ES, SS}), tokens({E, EE, SE})}),
    pattern("KX", tokens({S}), NONE, {tokens({E}), tokens({E, EE, SE, S, ES})}),
    pattern("XN", NONE, NONE, {tokens({E}), tokens({E, EE}), tokens({S, SE})}),
    pattern("XK", NONE, tokens({S}), {tokens({E, ES}), tokens({E, EE}), tokens({S, SE})}),
    pattern("XX", NONE, NONE, {tokens({E}), tokens({E, EE, S, ES}), tokens({S, SE})}),
    pattern("IN", NONE, NONE, {tokens({E, S}), tokens({E, EE, SE})}),
    pattern("IK", NONE, tokens({S}), {tokens({E, ES, S, SS}), tokens({E, EE, SE})}),
    pattern("IX", NONE, NONE, {tokens({E, S}), tokens({E, EE, SE, S, ES})}),
};

}  // namespace

const HandshakePattern* find_pattern(std::string_view name) {
  for (const HandshakePattern& p : PATTERNS) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Result<NoiseParams> parse_params(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 5 || parts[0] != "Noise") return Error::msg("invalid protocol name");

  NoiseParams params;
  params.name = std::string(name);
  params.pattern = find_pattern(parts[1]);
  if (params.pattern == nullptr) return Error::msg("unknown handshake pattern");
  if (parts[2] != "25519") return Error::msg("unsupported dh function");
  if (parts[3] != "ChaChaPoly") return Error::msg("unsupported cipher");
  if (parts[4] != "SHA256") return Error::msg("unsupported hash function");
  return params;
}

}  // namespace tarn::tunnel::noise

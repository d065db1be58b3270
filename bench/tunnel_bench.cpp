// The tunnel's costs beside the primitives they are made of, measured in
// one run:
//  - encoding and decoding 61440-byte blocks (the HTTP/2 layer's largest
//    frame) of random bytes and of text with SnowfallStream, beside the
//    same LZ4 and ChaCha20-Poly1305 calls made directly;
//  - a tunnel handshake (the responder's side, and both sides) beside
//    single X25519 operations.
// The ratios are printed after the table. Targets: the codec at 85% or
// more of the primitives' throughput, the responder's handshake within
// four X25519 operations plus 10%.
#include "tarn/tunnel/handshake.hpp"
#include "tarn/tunnel/noise/handshake_state.hpp"
#include "tarn/tunnel/noise_params.hpp"
#include "tarn/tunnel/snowfall.hpp"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarn::tunnel;
using Bytes = std::vector<std::uint8_t>;

// Buffers of 70000 bytes hold a whole sealed block in the worst case: LZ4 can grow 61440 bytes to
// at most 61440 + 240 + 16 = 61696, and the tag adds 16, making 61712.
constexpr std::size_t BLOCK = 61440;

Bytes make_block(bool text) {
  Bytes out(BLOCK);
  std::mt19937_64 rng(12345);
  if (!text) {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }
  static constexpr std::string_view WORDS[] = {"the",           "daemon",
                                               "serves",        "files",
                                               "over",          "an",
                                               "encrypted",     "tunnel",
                                               "and",           "every",
                                               "frame",         "carries",
                                               "one",           "compressed",
                                               "block",         "of",
                                               "plaintext",     "WebDAV",
                                               "requests",      "reach",
                                               "mounts",        "through",
                                               "HTTP/2",        "streams",
                                               "<d:prop>",      "<d:getlastmodified>",
                                               "</d:response>", "Mon, 12 Jan 2026 10:00:00 GMT"};
  std::size_t at = 0;
  while (at < BLOCK) {
    std::string_view w = WORDS[rng() % std::size(WORDS)];
    for (char c : w) {
      if (at < BLOCK) out[at++] = static_cast<std::uint8_t>(c);
    }
    if (at < BLOCK) out[at++] = rng() % 9 == 0 ? '\n' : ' ';
  }
  return out;
}

// Both blocks are built on the first call, whichever is asked for, and live until the program
// ends, so callers may keep the reference.
const Bytes& block(bool text) {
  static const Bytes random = make_block(false), prose = make_block(true);
  return text ? prose : random;
}

// The two ends take the same two keys in opposite order: what the end built with true seals under
// k1, the end built with false opens under k1. Two ends built with the same flag could not read
// each other.
noise::TransportState fixed_transport(bool sender) {
  std::array<std::uint8_t, noise::KEYLEN> k1, k2;
  k1.fill(0x11);
  k2.fill(0x22);
  noise::CipherState a, b;
  a.initialize_key(sender ? k1 : k2);
  b.initialize_key(sender ? k2 : k1);
  return noise::TransportState(std::move(a), std::move(b), sender, {}, std::nullopt);
}

// The primitives as the codec uses them, called directly.
struct Raw {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  std::unique_ptr<std::uint8_t[]> lz4 = std::make_unique<std::uint8_t[]>(
      static_cast<std::size_t>(LZ4_sizeofState()));
  std::array<std::uint8_t, 32> key{};
  std::uint64_t nonce = 0;

  // Cipher and key are set once here. The later init calls pass null for both, which keeps them
  // and changes just the nonce and the direction, so the key is not set up again for each block.
  Raw() { EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr); }
  ~Raw() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }

  // Builds the 12-byte nonce from four zero bytes and the 64-bit counter in the machine's byte
  // order, then steps the counter. seal and open share that counter, so opening a message takes
  // setting it back to the value the message was sealed with.
  void iv(std::array<std::uint8_t, 12>& out) {
    out.fill(0);
    std::memcpy(out.data() + 4, &nonce, 8);
    ++nonce;
  }
  // Writes n bytes of ciphertext followed by the 16-byte tag and returns n + 16, so out needs room
  // for that much. The tag can be read only after the final call has completed it.
  std::size_t seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::array<std::uint8_t, 12> v;
    iv(v);
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, v.data(), 1, nullptr);
    EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
    return n + 16;
  }
  // Here n counts the tag as well, so it must be at least 16. Decryption overwrites the first n -
  // 16 bytes with the plaintext; the tag is handed over before the final call, which compares it
  // and decides the result.
  bool open(std::uint8_t* in_out, std::size_t n) {
    std::array<std::uint8_t, 12> v;
    iv(v);
    int len = 0;
    std::array<std::uint8_t, 16> tag;
    std::memcpy(tag.data(), in_out + n - 16, 16);
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, v.data(), 0, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EVP_CipherUpdate(ctx, in_out, &len, in_out, static_cast<int>(n - 16));
    return EVP_CipherFinal_ex(ctx, in_out + n - 16, &len) == 1;
  }
  // Returns the compressed length, or 0 if the output does not fit in cap. The last argument is
  // the acceleration; 1 is LZ4's default level.
  int compress(const Bytes& in, std::uint8_t* out, int cap) {
    return LZ4_compress_fast_extState(lz4.get(), reinterpret_cast<const char*>(in.data()),
                                      reinterpret_cast<char*>(out), static_cast<int>(in.size()),
                                      cap, 1);
  }
};

void encode_codec(benchmark::State& state, bool text) {
  const Bytes& data = block(text);
  SnowfallStream codec(fixed_transport(true));
  ByteBuffer out(70000);
  for (auto _ : state) {
    // The same buffer is emptied and reused, so one frame does not pile up on the last. The
    // codec's sending nonce is left to run on, as it would on a live connection.
    out.clear();
    if (!codec.encode(data, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data().data());
  }
  // Counts the plaintext, not the compressed size, so random and text blocks and both
  // implementations are rated on the same 61440 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

void encode_raw(benchmark::State& state, bool text) {
  const Bytes& data = block(text);
  Raw raw;
  Bytes compressed(70000), sealed(70000);
  for (auto _ : state) {
    int n = raw.compress(data, compressed.data(), 70000);
    raw.seal(compressed.data(), static_cast<std::size_t>(n), sealed.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

// Decoding works in place on what arrived, so both sides first copy the
// received frame into their input buffer, as a socket read does.
void decode_codec(benchmark::State& state, bool text) {
  const Bytes& data = block(text);
  SnowfallStream tx(fixed_transport(true)), rx(fixed_transport(false));
  ByteBuffer frame;
  (void)tx.encode(data, frame);
  ByteBuffer in(70000);
  for (auto _ : state) {
    // The one frame made above was the sender's first message, sealed with nonce 0. A receiver
    // moves on after each message, so without this reset the second iteration would fail to
    // authenticate.
    rx.transport().receiving().set_nonce(0);
    in.append(frame.data());
    auto r = rx.decode(in);
    if (!r || !r->has_chunk) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r->chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

void decode_raw(benchmark::State& state, bool text) {
  const Bytes& data = block(text);
  Raw raw;
  Bytes compressed(70000), frame(70000), work(70000), plain(BLOCK);
  int n = raw.compress(data, compressed.data(), 70000);
  // This is the first use of raw, so the frame is sealed with nonce 0 and the counter then stands
  // at 1. The loop puts it back to 0 before each open.
  std::size_t sealed = raw.seal(compressed.data(), static_cast<std::size_t>(n), frame.data());
  for (auto _ : state) {
    raw.nonce = 0;
    std::memcpy(work.data(), frame.data(), sealed);
    if (!raw.open(work.data(), sealed)) state.SkipWithError("open failed");
    // Takes n, the compressed length, rather than sealed, which is 16 bytes longer because of the
    // tag.
    int out = LZ4_decompress_safe(reinterpret_cast<const char*>(work.data()),
                                  reinterpret_cast<char*>(plain.data()), n,
                                  static_cast<int>(BLOCK));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

// RatioReporter::Finalize puts these names together from direction, implementation and kind to
// look up the times. A benchmark renamed here alone would drop out of the printed ratios.
BENCHMARK_CAPTURE(encode_codec, random, false)->Name("encode/codec/random");
BENCHMARK_CAPTURE(encode_raw, random, false)->Name("encode/raw/random");
BENCHMARK_CAPTURE(encode_codec, text, true)->Name("encode/codec/text");
BENCHMARK_CAPTURE(encode_raw, text, true)->Name("encode/raw/text");
BENCHMARK_CAPTURE(decode_codec, random, false)->Name("decode/codec/random");
BENCHMARK_CAPTURE(decode_raw, random, false)->Name("decode/raw/random");
BENCHMARK_CAPTURE(decode_codec, text, true)->Name("decode/codec/text");
BENCHMARK_CAPTURE(decode_raw, text, true)->Name("decode/raw/text");

// One X25519 key agreement through EVP with everything prepared: the
// least an agreement can cost here.
void x25519(benchmark::State& state) {
  auto a = noise::generate_keypair(noise_params()).value();
  auto b = noise::generate_keypair(noise_params()).value();
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.private_key.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b.public_key.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    // The length goes in as the buffer's size and comes out as the bytes written, so it is set
    // afresh for each derivation.
    std::size_t len = out.size();
    EVP_PKEY_derive(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
}
BENCHMARK(x25519)->Name("handshake/x25519_agreement");

// The other X25519 operation of a handshake: the public key of a new
// private key (libcrypto uses the faster fixed-base method for it).
void x25519_keygen(benchmark::State& state) {
  std::array<std::uint8_t, 32> priv;
  priv.fill(0x42);
  for (auto _ : state) {
    // Creating the key object is the operation being timed: for a raw X25519 private key,
    // libcrypto computes the public key at once. The object's allocation and release are timed
    // with it.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(x25519_keygen)->Name("handshake/x25519_keygen");

// The daemon's work per connection, from building its responder to the
// transport state. Both sides' ephemeral keys are fixed so that the
// initiator's messages can be made once; the responder still computes its
// ephemeral public key every time, as it would for a random one.
enum class StaticForm { PrivateKey, Keypair, Loaded };

struct ResponderRun {
  noise::NoiseParams params = noise_params();
  noise::Keypair server = noise::generate_keypair(params).value();
  noise::Keypair client = noise::generate_keypair(params).value();
  noise::StaticKey loaded =
      noise::StaticKey::from_keypair(server.private_key, server.public_key).value();
  // er must be the same in the constructor and in every run. m3 is encrypted under keys that
  // depend on the responder's ephemeral key, so with another one the recorded m3 would not open.
  std::array<std::uint8_t, 32> ei{}, er{};
  // 200 bytes are ample for these messages. In XK, m1 is a 32-byte key and a 16-byte tag, 48 in
  // all; m2 with its one-byte payload is 49; m3, an encrypted key and an empty payload, is 32 + 16
  // + 16 = 64.
  Bytes m1 = Bytes(200), m2 = Bytes(200), m3 = Bytes(200), payload = Bytes(65535);
  std::size_t n1 = 0, n3 = 0;
  static constexpr std::uint8_t ONE[] = {RESPONDER_PAYLOAD};

  ResponderRun() {
    ei.fill(3);
    er.fill(4);
    auto init = noise::Builder(params)
                    .local_private_key(client.private_key)
                    .remote_public_key(server.public_key)
                    .fixed_ephemeral_key(ei)
                    .build_initiator()
                    .value();
    auto resp = make(StaticForm::Keypair);
    n1 = init.write_message({}, m1).value();
    (void)resp.read_message(std::span(m1).first(n1), payload);
    std::size_t n2 = resp.write_message(ONE, m2).value();
    (void)init.read_message(std::span(m2).first(n2), payload);
    n3 = init.write_message({}, m3).value();
  }

  // Every handshake needs a new state, because into_transport_mode consumes the old one. Building
  // it is therefore part of what run costs.
  noise::HandshakeState make(StaticForm form) {
    noise::Builder b(params);
    switch (form) {
      case StaticForm::PrivateKey: b.local_private_key(server.private_key); break;
      case StaticForm::Keypair: b.local_keypair(server.private_key, server.public_key); break;
      case StaticForm::Loaded: b.local_static_key(loaded); break;
    }
    return b.fixed_ephemeral_key(er).build_responder().value();
  }

  bool run(StaticForm form) {
    auto r = make(form);
    // The steps must come in this order, and && stops at the first that fails. The reply
    // overwrites m2, which nothing reads after the constructor; m1 and m3 stay untouched for the
    // next run.
    bool ok = r.read_message(std::span(m1).first(n1), payload) && r.write_message(ONE, m2) &&
              r.read_message(std::span(m3).first(n3), payload);
    auto t = std::move(r).into_transport_mode();
    return ok && t;
  }
};

void responder(benchmark::State& state, StaticForm form) {
  ResponderRun run;
  for (auto _ : state) {
    if (!run.run(form)) state.SkipWithError("handshake failed");
  }
}
BENCHMARK_CAPTURE(responder, keypair, StaticForm::Keypair)->Name("handshake/responder");
BENCHMARK_CAPTURE(responder, private_key, StaticForm::PrivateKey)
    ->Name("handshake/responder_from_private_key");
BENCHMARK_CAPTURE(responder, loaded, StaticForm::Loaded)->Name("handshake/responder_loaded_key");

// Both sides with random ephemeral keys, as two processes would run it.
void both_sides(benchmark::State& state) {
  auto params = noise_params();
  auto server = noise::generate_keypair(params).value();
  auto client = noise::generate_keypair(params).value();
  // One message buffer serves both directions, since each message is read before the next is
  // written over it.
  Bytes msg(200), payload(65535);
  static const std::uint8_t one[] = {RESPONDER_PAYLOAD};
  for (auto _ : state) {
    auto r = build_responder(params, server.private_key, server.public_key).value();
    // The initiator gets just its private key, so its public key is worked out inside the loop.
    // With the two ephemeral keys that makes the three key generations Finalize counts for this
    // benchmark.
    auto i = build_initiator(params, server.public_key, client.private_key).value();
    std::size_t n = i.write_message({}, msg).value();
    (void)r.read_message(std::span(msg).first(n), payload);
    n = r.write_message(one, msg).value();
    (void)i.read_message(std::span(msg).first(n), payload);
    n = i.write_message({}, msg).value();
    (void)r.read_message(std::span(msg).first(n), payload);
    auto a = std::move(i).into_transport_mode();
    auto b = std::move(r).into_transport_mode();
    if (!a || !b) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(both_sides)->Name("handshake/both_sides");

// The targets are ratios. Separate benchmarks drift apart on a shared
// machine, so these interleave the two sides in every iteration and time
// each on the thread's CPU clock; the counter "ratio" is the result.
double thread_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Throughput of the codec over that of the raw primitives.
void codec_ratio(benchmark::State& state, bool encode, bool text) {
  const Bytes& data = block(text);
  SnowfallStream tx(fixed_transport(true)), rx(fixed_transport(false));
  Raw raw;
  ByteBuffer out(70000), frame, in(70000);
  (void)tx.encode(data, frame);
  Bytes compressed(70000), sealed(70000), work(70000), plain(BLOCK);
  int clen = raw.compress(data, compressed.data(), 70000);
  std::size_t slen = raw.seal(compressed.data(), static_cast<std::size_t>(clen), sealed.data());
  double codec_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    double t0 = thread_ns();
    if (encode) {
      out.clear();
      (void)tx.encode(data, out);
    } else {
      rx.transport().receiving().set_nonce(0);
      // Copying the frame in is counted as codec time, and the memcpy into work below is counted
      // as raw time, so neither side gets its input for nothing.
      in.append(frame.data());
      auto r = rx.decode(in);
      benchmark::DoNotOptimize(r);
    }
    double t1 = thread_ns();
    if (encode) {
      int n = raw.compress(data, compressed.data(), 70000);
      raw.seal(compressed.data(), static_cast<std::size_t>(n), sealed.data());
    } else {
      raw.nonce = 0;
      std::memcpy(work.data(), sealed.data(), slen);
      (void)raw.open(work.data(), slen);
      benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(work.data()),
                                                   reinterpret_cast<char*>(plain.data()), clen,
                                                   static_cast<int>(BLOCK)));
    }
    double t2 = thread_ns();
    codec_ns += t1 - t0;
    raw_ns += t2 - t1;
  }
  // Both sides handle the same bytes, so throughputs relate inversely to times: 34 µs raw against
  // 40 µs for the codec gives 0.85. Higher is better.
  state.counters["ratio"] = raw_ns / codec_ns;
}
BENCHMARK_CAPTURE(codec_ratio, encode_random, true, false)->Name("ratio/encode/random");
BENCHMARK_CAPTURE(codec_ratio, encode_text, true, true)->Name("ratio/encode/text");
BENCHMARK_CAPTURE(codec_ratio, decode_random, false, false)->Name("ratio/decode/random");
BENCHMARK_CAPTURE(codec_ratio, decode_text, false, true)->Name("ratio/decode/text");

// The responder's handshake over the four X25519 operations it needs: one
// key generation (its ephemeral key) and three agreements.
void handshake_ratio(benchmark::State& state, StaticForm form) {
  ResponderRun run;
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, run.er.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               run.client.public_key.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  std::array<std::uint8_t, 32> out;

  double hs_ns = 0, ops_ns = 0;
  for (auto _ : state) {
    double t0 = thread_ns();
    if (!run.run(form)) state.SkipWithError("handshake failed");
    double t1 = thread_ns();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, run.er.data(), 32);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    for (int i = 0; i < 3; ++i) {
      std::size_t len = out.size();
      EVP_PKEY_derive(ctx, out.data(), &len);
      benchmark::DoNotOptimize(out.data());
    }
    double t2 = thread_ns();
    hs_ns += t1 - t0;
    ops_ns += t2 - t1;
  }
  state.counters["ratio"] = hs_ns / ops_ns;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
}
BENCHMARK_CAPTURE(handshake_ratio, keypair, StaticForm::Keypair)->Name("ratio/handshake");
BENCHMARK_CAPTURE(handshake_ratio, loaded, StaticForm::Loaded)->Name("ratio/handshake_loaded_key");

// Collects the results to print the ratios the targets are stated in.
// CPU time, not wall time: the machine may be shared. With
// --benchmark_repetitions the medians are used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // May be called many times, with single runs or with aggregates. Values are filed by benchmark
  // name, a later run replacing an earlier one, until a median arrives; after that only another
  // median can replace it. The base class still has to be called, as it prints the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // The run name leaves out the aggregate's suffix, so a median lands under the same key as
      // its repetitions and takes their place.
      std::string name = run.run_name.str();
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) {
        if (median || !medians_.count(name)) ratio_[name] = it->second.value;
      }
      if (median || !medians_.count(name)) {
        // The adjusted time is per iteration and in the benchmark's own unit, so it is brought to
        // nanoseconds before times are compared: 1.5 µs is stored as 1500.
        ns_[name] = run.GetAdjustedCPUTime() * unit(run.time_unit);
        if (median) medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\ntargets: codec >= 0.85 of the raw primitives' throughput; responder's\n"
        "handshake <= 1.10 of its four X25519 operations (CPU time, interleaved)\n");
    for (const auto& [name, ratio] : ratio_) std::printf("  %-22s %.3f\n", name.c_str(), ratio);
    std::printf("from the separate runs above:\n");
    for (const char* dir : {"encode", "decode"}) {
      for (const char* kind : {"random", "text"}) {
        std::string codec = std::string(dir) + "/codec/" + kind;
        std::string raw = std::string(dir) + "/raw/" + kind;
        if (ns_.count(codec) && ns_.count(raw)) {
          std::printf("  %s %-6s codec/raw throughput: %.3f\n", dir, kind, ns_[raw] / ns_[codec]);
        }
      }
    }
    const char* agree = "handshake/x25519_agreement";
    const char* keygen = "handshake/x25519_keygen";
    if (ns_.count(agree) && ns_.count(keygen)) {
      // XK: the responder makes its ephemeral key and three agreements;
      // computing its static public key adds a key generation, and the
      // initiator does the same again.
      struct Hs {
        const char* name;
        int keygens, agreements;
      };
      for (Hs hs :
           {Hs{"handshake/responder", 1, 3}, Hs{"handshake/responder_loaded_key", 1, 3},
            Hs{"handshake/responder_from_private_key", 2, 3}, Hs{"handshake/both_sides", 3, 6}}) {
        if (!ns_.count(hs.name)) continue;
        double ops = hs.keygens * ns_[keygen] + hs.agreements * ns_[agree];
        std::printf("  %s / its %d X25519 operations: %.3f\n", hs.name, hs.keygens + hs.agreements,
                    ns_[hs.name] / ops);
      }
    }
  }

 private:
  // Nanoseconds in one of the given unit. The return after the switch covers a value outside the
  // four enumerators.
  static double unit(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1;
  }
  std::map<std::string, double> ns_;
  std::map<std::string, double> ratio_;
  // Names whose stored values come from a median and so are closed to single runs.
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left is a mistake and ends the
  // program with status 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter given here replaces the default console one. The library calls its Finalize after
  // the last benchmark, which is when the ratios are printed.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

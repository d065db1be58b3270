// What bench/run asks of the daemon's direct path. Each scenario prints one
// JSON object per measurement on standard output.
#pragma once

#include "link.hpp"

#include <cstdint>
#include <string>

namespace tarn::bench {

struct Scenario {
  Device device;
  // The runtime's threads: 1 for single transfers (as curl), 2 for the
  // scenarios with many connections (as wrk -t2).
  unsigned threads = 1;
  int runs = 1;
  int connections = 10;
  double seconds = 5;
  int idle = 40;
  int transfers = 48;
  // The connections the transfers share, each carrying every tunnels-th
  // one as a stream of its own; 0: one connection per transfer.
  int tunnels = 16;
  std::uint64_t bytes = 64ull << 20;
};

// GET `path` `runs` times over one connection; the tunnel set-up is timed
// apart from the transfers.
Result<void> run_get(const Scenario& s, const std::string& path);

// PUT the contents of `file` to `path`, `runs` times over one connection.
Result<void> run_put(const Scenario& s, const std::string& path, const std::string& file);

// `connections` connections, each with one GET in flight at a time, for
// `seconds`: GETs of `prefix` followed by 0 .. count-1, taken in turn.
Result<void> run_rps(const Scenario& s, const std::string& prefix, int count);

// New connections one after another for `seconds`, `connections` at a
// time: opening, handshake, one GET of `path`, close.
Result<void> run_connect(const Scenario& s, const std::string& path);

// `idle` connections opened (each answers one GET of `small`) and left
// idle, then `transfers` streams on `tunnels` connections moving `bytes`
// each at once: half of them GET the first `bytes` of `big` (a range), the other half PUT as much
// into the folder `put_dir` and delete it again. At the end every idle
// connection must still answer.
Result<void> run_load(const Scenario& s, const std::string& small, const std::string& big,
                      const std::string& put_dir);

// Encodes and decodes the first `bytes` of `file` with the frame codec at
// each of a range of LZ4 accelerations; the best of `runs` passes.
Result<void> run_codec(const Scenario& s, const std::string& file);

// The LZ4 acceleration this build's tunnel compresses with.
Result<void> run_info(const Scenario& s);

}  // namespace tarn::bench

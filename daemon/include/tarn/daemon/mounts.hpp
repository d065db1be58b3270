// The mount table: every mount of "mounts.json" that could be set up, with
// the WebDAV handler that serves it.
//
// Load mounts reads the file, resolves each mount to a handler outside any
// lock and swaps the whole table in one step under the write lock. Request
// routing and the root view only read it.
#pragma once

#include "tarn/base/http.hpp"
#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/base/rwlock.hpp"
#include "tarn/config/mount.hpp"
#include "tarn/daemon/paths.hpp"
#include "tarn/dav/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::daemon {

inline constexpr std::string_view kMountTarget = "tarn_server::mount";

// The most mounts one mount list may declare; a longer list is refused as
// a whole and the table kept. Every mount costs its handler (about 0.7 KB,
// measured with 100,000 mounts), a folder check and a clean-up of
// interrupted uploads at each load, and a line in the root's listing: a
// list of some hundred thousand mounts, which fits in a few MiB of JSON,
// would take the daemon past its 100 MB by itself. A device has some
// hundreds of apps, each with a container or two.
inline constexpr std::size_t kMaxMounts = 1024;
// The longest "mounts.json" read. A load holds the text and the parsed
// list at once, so at most twice this for a moment, once per load.
inline constexpr std::size_t kMaxMountsFile = std::size_t(16) << 20;

// Mount name → the WebDAV handler serving it. No order that anyone may
// rely on. The router hands a handler the request's parsed paths, and a
// COPY or MOVE between two mounts to the source's with the destination's.
using MountTable = std::unordered_map<std::string, std::shared_ptr<dav::DavHandler>>;

// `DAV_MOUNTS`: empty until the first successful load. The lock is fair and
// admits 32 readers. Readers hold it only to look a name up or copy the
// names, never across a transfer, so a reload swaps the table at once;
// a request already running keeps the handler it took.
inline RwLock<MountTable> DAV_MOUNTS;

// Whether a mount name may be served: every character a letter or number
// (Alphabetic, or general category Nd, Nl or No) or one of "-", "." and
// "_", and the name not "tarn" in any ASCII case. "", "." and ".." are
// refused: they are no path segment a request could name, and as a
// handler's prefix each would serve the mount at the root.
bool valid_mount_name(std::string_view name);

// Turns one mount into its handler: a local folder (the `path` kinds, the
// iCloud and container kinds and the home, documents and localfiles
// presets resolve to one) or the camera roll, served under "/" + name with
// a lock store of its own. Null when the mount is refused; every refusal
// but an unknown container identifier is logged under kMountTarget.
// Blocking: it tests folders and may build BUNDLES.
std::shared_ptr<dav::DavHandler> create_dav_handler(const DevicePaths& paths, std::string name,
                                                    config::MountType mount);

// Load mounts: reads and parses `paths.mounts_file()`, builds every
// handler, then replaces the contents of `table` under its write lock (the
// old handlers, and the WebDAV locks in their stores, go with the old
// table once the requests running on them end). Logs "loaded mounts.json" or "failed to read
// mounts.json: " and the cause under `target`; on failure `table` is left as it was.
Task<Result<void>> load_mounts(const DevicePaths& paths, RwLock<MountTable>& table,
                               std::string_view target);

}  // namespace tarn::daemon

// Copying files off the device and onto it, straight through the tunnel:
// what `tarn pull`, `tarn push` and `tarn photos` do.
//
// Files and folders, several files at once as streams of one tunnel, their
// modification times kept both ways. A file lands whole: a download is
// written under a partial name beside its target and renamed at the end,
// an upload to a folder that can rename goes to a partial name on the
// device and is moved over its target at the end. A partial name holds a
// fingerprint of the version it is a part of, so a run that finds one
// (after a dropped link, or a run stopped with Ctrl-C or killed) goes on
// from where it stopped, with Range or Content-Range, instead of starting
// over; a part of another version is removed.
#pragma once

#include "tarn/base/result.hpp"
#include "tarn/base/runtime.hpp"
#include "tarn/client/remote.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::client {

// Files in flight at once by default: enough to keep the link busy between
// the small files of a tree (each costs a round trip before its bytes
// flow, so a tree of 10,000 small files takes 10,000 round trips divided
// by this) and to overlap one file's disk work with another's transfer;
// half of the 16 streams the device serves on one connection, so that a
// gateway or another command beside it still gets its share.
inline constexpr std::size_t kTransferStreams = 8;
// The most --jobs may ask for: the device serves at most 16 streams of one
// connection at once.
inline constexpr std::size_t kMaxTransferStreams = 16;
// A file is read and written in pieces of this size: one trip to the
// blocking pool each.
inline constexpr std::size_t kFileChunk = 256 * 1024;
// Uploads of at least this size go by a partial name that a later attempt
// goes on from; smaller ones in one PUT, which the device keeps only whole
// (it stages it). Sending a small file again costs less than the second
// round trip (the MOVE) every resumable upload pays: 4 MiB is a second on
// a slow link, a few milliseconds on Wi-Fi, while a tree of small files
// moves at about twice the pace.
inline constexpr std::uint64_t kResumableFrom = 4u << 20;
// How long a run waits for a link that dropped to come back before the
// files left fail: a daemon restarted by launchd or a phone that lost the
// Wi-Fi for a moment comes back well within it; one gone for longer is not
// waited for by a command that a person watches.
inline constexpr std::chrono::seconds kLinkPatience{30};
// The waits between attempts while the link is down: the first, doubled
// up to the last.
inline constexpr std::chrono::milliseconds kRetryFirst{250};
inline constexpr std::chrono::milliseconds kRetryMost{4000};

// The name a part of `name` is kept under while it is transferred:
// ".tarn-" + 8 hexadecimal digits of `fingerprint` + "." + name, the name
// cut (at a character's boundary) so that the whole stays within the 255
// bytes a file name may have.
std::string partial_name(std::string_view name, std::uint32_t fingerprint);
// What a partial name was made from: the (perhaps cut) name and the
// fingerprint; nothing for a name that is no partial one.
struct PartialOf {
  std::string name;
  std::uint32_t fingerprint;
};
std::optional<PartialOf> parse_partial_name(std::string_view name);
// A fingerprint of one version of a file: its name, size, modification time
// and (for the device's files) ETag.
std::uint32_t version_fingerprint(std::string_view name, std::uint64_t size, std::int64_t mtime_ns,
                                  std::string_view etag);

// The counts behind the progress bar; safe to use from any thread.
class TransferProgress {
 public:
  struct File {
    std::string name;
    std::uint64_t done = 0, size = 0;
  };
  struct Snapshot {
    std::uint64_t bytes_done = 0, bytes_total = 0;
    std::size_t files_done = 0, files_total = 0;
    bool planning = true;  // the trees are still being walked
    std::vector<File> in_flight;
  };
  void planned(std::size_t files, std::uint64_t bytes);
  void planning_done();
  std::uint64_t begin(std::string name, std::uint64_t size, std::uint64_t already);
  void add(std::uint64_t id, std::uint64_t bytes);
  // A file's count goes back to `done`: its earlier part was dropped (the
  // copy changed), or a broken-off upload goes on from what arrived.
  void rewind(std::uint64_t id, std::uint64_t done);
  void end(std::uint64_t id);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot state_;
  std::map<std::uint64_t, File> live_;
  std::uint64_t next_ = 1;
};

// The progress bar as one line of at most `width` columns: the share done,
// a bar, bytes, rate, time left, files, and the files in flight with their
// share, cut where the width ends.
std::string progress_line(const TransferProgress::Snapshot& s, double bytes_per_second,
                          std::size_t width);
// A name from the device or the disk as the terminal may show it: invalid
// UTF-8 as U+FFFD, control characters (which would move the cursor or
// change colours) as "?".
std::string terminal_text(std::string_view text);
// "1.5 KB", "23.4 MB", "1.07 GB" (units of 1024).
std::string human_bytes(std::uint64_t n);
// "0:07", "12:45", "1:02:03".
std::string clock_duration(std::chrono::seconds s);

struct TransferItem {
  enum class State { copied, skipped, failed };
  std::string from, to;
  std::uint64_t size = 0;
  std::uint64_t moved = 0;    // bytes that crossed the link for it
  std::uint64_t resumed = 0;  // bytes a part left by an earlier attempt already held
  State state = State::copied;
  std::string error;
  bool time_kept = true;
};

struct TransferReport {
  std::vector<TransferItem> items;
  std::size_t folders = 0;            // folders made
  std::vector<std::string> problems;  // failures that are no one file's
  std::chrono::steady_clock::duration elapsed{};
  bool failed() const;
  std::uint64_t bytes() const;  // of the files copied
  std::uint64_t moved() const;
  std::size_t count(TransferItem::State state) const;
};

struct TransferOptions {
  std::size_t streams = kTransferStreams;
  std::chrono::milliseconds link_patience = kLinkPatience;
  TransferProgress* progress = nullptr;
  // photos: a file whose target exists with the same size is left alone.
  bool skip_same_size = false;
};

// Copies device paths (files or folders) to `local`: into it when it is a
// folder (or when several are given, when it must be one), else to that
// name. `report` fills as the run goes.
Task<void> pull(Remote& remote, const std::vector<std::string>& sources,
                const std::filesystem::path& local, TransferOptions options,
                TransferReport& report);
// Copies the files of the device's folder `folder` (not its folders) into
// the folder `local`, made when it is missing: the camera roll to a folder
// of pictures.
Task<void> pull_files_of(Remote& remote, const std::string& folder,
                         const std::filesystem::path& local, TransferOptions options,
                         TransferReport& report);
// Copies local files or folders to the device path `dest`, as pull does.
Task<void> push(Remote& remote, const std::vector<std::filesystem::path>& sources,
                const std::string& dest, TransferOptions options, TransferReport& report);

}  // namespace tarn::client

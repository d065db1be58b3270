// tarn ls, pull, push and photos: one tunnel to the device for the run,
// opened the way `tarn connect` opens its own.
#include "tarn/base/platform/console.hpp"
#include "tarn/base/text.hpp"
#include "tarn/client/app.hpp"
#include "tarn/client/device_link.hpp"
#include "tarn/client/identity.hpp"
#include "tarn/client/remote.hpp"
#include "tarn/client/transfer.hpp"
#include "tarn/tunnel/connect.hpp"
#include "tarn/tunnel_http2/tunnel_http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>

namespace tarn::client {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// How often the progress bar is drawn.
constexpr auto kBarTick = 250ms;
// The rate the bar shows is the bytes moved over this much of the recent
// past: long enough to read, short enough to follow a change of pace.
constexpr auto kRateWindow = 3s;
// Threads for the computer's file work: a few files read or written at
// once, and a listing of a folder beside them.
constexpr std::size_t kBlockingThreads = 8;

std::size_t terminal_width() {
  return std::size_t(platform::terminal_columns(stderr).value_or(80));
}

std::string iso8601(std::optional<SystemTime> t) {
  if (!t) return {};
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(*t));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(s));
}

std::string local_minutes(std::optional<SystemTime> t) {
  if (!t) return std::string(16, ' ');
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(*t));
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(s));
}

// The device a command reaches, its profile chosen and its link made.
struct Device {
  Profile profile;
  std::shared_ptr<DeviceReach> reach;
};

std::optional<Device> choose_device(const DeviceChoice& choice, Console& console,
                                    const ProfileStore& store) {
  if (!choice.name) {
    auto all = store.list();
    if (all && all->size() > 1) {
      std::string names;
      for (const auto& p : *all) names += (names.empty() ? "" : ", ") + p.name;
      console.error(Error::msg(
          fmt::format("{} devices are paired ({}): name one, as in {}:/MOUNT/PATH or --device {}",
                      all->size(), names, all->front().name, all->front().name),
          ErrorKind::InvalidInput));
      return std::nullopt;
    }
  }
  auto profile = choose_profile(choice.name, console, store);
  if (!profile) return std::nullopt;
  // The tunnel is made with this computer's identity, which the device
  // knows it by once paired (made now when this is the first use).
  auto identity = load_or_create_identity(store.dir());
  if (!identity) {
    console.error(identity.error(), identity_hint(identity.error()));
    return std::nullopt;
  }
  auto reach = std::make_shared<DeviceReach>();
  reach->computer = std::make_shared<const tunnel::noise::Keypair>(std::move(identity->keys));
  reach->profile = *profile;
  reach->address = choice.address;
  reach->usb = choice.usb;
  reach->udid = choice.udid;
  return Device{std::move(*profile), std::move(reach)};
}

// Runs `work` with the device's files: a runtime for the run, the link
// opened first (a device that cannot be reached fails at once, with what
// to do), closed at the end. Ctrl-C and SIGTERM end the run at once: what
// was copied stays, and so do the parts of files in flight, for the next
// run to go on from; `on_stop` says what it had done.
int with_device(const DeviceChoice& choice, Console& console, const ProfileStore& store,
                std::function<Task<int>(Remote&, const Profile&)> work,
                std::function<void(int)> on_stop) {
  auto device = choose_device(choice, console, store);
  if (!device) return kExitFailure;
  // One worker: the tunnel's connection runs on one strand anyway, and the
  // files' work goes to the blocking pool.
  rt::Runtime runtime(1, kBlockingThreads);
  auto main = [](Device device, Console& console, const ProfileStore& store,
                 std::function<Task<int>(Remote&, const Profile&)> work,
                 std::function<void(int)> on_stop) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    signals.async_wait([&console, on_stop](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      console.end_status(false);
      if (on_stop) on_stop(signal);
      std::fflush(stdout);
      std::fflush(stderr);
      // Nothing is undone: the parts stay where they are for the next run.
      std::_Exit(signal == SIGTERM ? kExitTerminated : kExitInterrupted);
    });
    LinkOptions options;
    options.http2 = tunnel_http2::computer_settings();
    auto link = TunnelLink::create(ex, device_connector(device.reach, console, store), options, {});
    auto where = reach_text(*device.reach);
    if (console.err_is_terminal())
      console.status(fmt::format("Connecting to {} ({})…", device.profile.name, where));
    auto opened = co_await link->open();
    console.end_status(false);
    if (!opened) {
      console.error(explain_tunnel_error(opened.error(), device.profile, device.reach->usb),
                    tunnel_error_hint(opened.error(), device.profile, device.reach->usb));
      signals.cancel();
      co_await link->close();
      co_return kExitFailure;
    }
    Remote remote(link);
    auto status = co_await work(remote, device.profile);
    signals.cancel();
    co_await link->close();
    co_return status;
  };
  return runtime.block_on([](Executor ex, Task<int> task) -> Task<int> {
    co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  }(runtime.executor(), main(std::move(*device), console, store, std::move(work),
                             std::move(on_stop))));
}

// The progress bar on standard error's terminal, until `done`.
Task<void> draw_progress(Console& console, std::shared_ptr<TransferProgress> progress,
                         std::shared_ptr<bool> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
  while (!*done) {
    timer.expires_after(kBarTick);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (*done) co_return;
    auto s = progress->snapshot();
    auto now = std::chrono::steady_clock::now();
    samples.emplace_back(now, s.bytes_done);
    while (samples.size() > 2 && now - samples.front().first > kRateWindow) samples.pop_front();
    double dt = std::chrono::duration<double>(now - samples.front().first).count();
    double rate = dt > 0
                      ? double(s.bytes_done - std::min(s.bytes_done, samples.front().second)) / dt
                      : 0;
    console.status(progress_line(s, rate, terminal_width()));
  }
}

const char* state_name(TransferItem::State s) {
  switch (s) {
    case TransferItem::State::copied: return "copied";
    case TransferItem::State::skipped: return "skipped";
    case TransferItem::State::failed: return "failed";
  }
  return "";
}

json report_json(const TransferReport& r, std::string_view command, const Profile& profile,
                 bool interrupted) {
  json items = json::array();
  std::uint64_t resumed = 0;
  std::size_t times_lost = 0;
  for (const auto& i : r.items) {
    json item{{"from", i.from},         {"to", i.to},
              {"size", i.size},         {"status", state_name(i.state)},
              {"transferred", i.moved}, {"resumed_from", i.resumed}};
    if (i.state == TransferItem::State::copied) item["time_kept"] = i.time_kept;
    if (!i.error.empty()) item["error"] = i.error;
    items.push_back(std::move(item));
    resumed += i.resumed;
    if (i.state == TransferItem::State::copied && !i.time_kept) ++times_lost;
  }
  double seconds = std::chrono::duration<double>(r.elapsed).count();
  return json{{"command", command},
              {"device", profile.name},
              {"ok", !r.failed() && !interrupted},
              {"interrupted", interrupted},
              {"copied", r.count(TransferItem::State::copied)},
              {"skipped", r.count(TransferItem::State::skipped)},
              {"failed", r.count(TransferItem::State::failed)},
              {"folders_made", r.folders},
              {"bytes", r.bytes()},
              {"transferred", r.moved()},
              {"resumed_from", resumed},
              {"times_not_kept", times_lost},
              {"seconds", seconds},
              {"bytes_per_second", seconds > 0 ? double(r.moved()) / seconds : 0.0},
              {"problems", r.problems},
              {"items", std::move(items)}};
}

std::string summary_line(const TransferReport& r, std::string_view verb) {
  auto copied = r.count(TransferItem::State::copied);
  double seconds = std::chrono::duration<double>(r.elapsed).count();
  std::string line = fmt::format("{} {} file{} ({}) in {:.1f} s", verb, copied,
                                 copied == 1 ? "" : "s", human_bytes(r.bytes()), seconds);
  if (seconds > 0 && r.moved() > 0)
    line += fmt::format(", {}/s", human_bytes(std::uint64_t(double(r.moved()) / seconds)));
  std::uint64_t resumed = 0;
  std::size_t times_lost = 0;
  for (const auto& i : r.items) {
    resumed += i.resumed;
    if (i.state == TransferItem::State::copied && !i.time_kept) ++times_lost;
  }
  if (resumed > 0)
    line += fmt::format("; went on from {} an earlier attempt had moved", human_bytes(resumed));
  if (r.folders > 0)
    line += fmt::format("; {} folder{} made", r.folders, r.folders == 1 ? "" : "s");
  if (auto skipped = r.count(TransferItem::State::skipped))
    line += fmt::format("; {} there already", skipped);
  if (times_lost > 0)
    line += fmt::format("; {} without their time (the device did not keep it)", times_lost);
  auto failed = r.count(TransferItem::State::failed) + r.problems.size();
  if (failed > 0) line += fmt::format("; {} failed", failed);
  return line + ".";
}

// Runs one transfer with its bar, and says how it went.
Task<int> transfer(Console& console, const Profile& profile, std::string_view command,
                   bool json_out, std::string_view verb, TransferOptions options,
                   std::function<Task<void>(TransferOptions, TransferReport&)> run,
                   TransferReport*& live) {
  // Shared with the bar's coroutine, which may outlive this one by a tick.
  auto progress = std::make_shared<TransferProgress>();
  auto done = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  if (console.err_is_terminal()) {
    options.progress = progress.get();
    rt::spawn(ex, draw_progress(console, progress, done));
  }
  TransferReport report;
  live = &report;
  co_await run(options, report);
  *done = true;
  live = nullptr;
  console.end_status(false);
  for (const auto& p : report.problems) console.error(Error::msg(terminal_text(p)));
  for (const auto& i : report.items) {
    if (i.state == TransferItem::State::failed) {
      console.error(Error::msg(terminal_text(fmt::format("{}: {}", i.from, i.error))));
    }
  }
  if (json_out) {
    console.out(report_json(report, command, profile, false)
                    .dump(2, ' ', false, json::error_handler_t::replace));
  } else {
    console.out(summary_line(report, verb));
  }
  co_return report.failed() ? kExitFailure : kExitOk;
}

std::size_t jobs_of(std::size_t asked) { return asked == 0 ? kTransferStreams : asked; }

json entry_json(const RemoteEntry& e) {
  return json{{"name", e.name},
              {"path", e.path},
              {"type", e.is_dir ? "folder" : "file"},
              {"size", e.is_dir ? json(nullptr) : json(e.size)},
              {"modified", e.modified ? json(iso8601(e.modified)) : json(nullptr)},
              {"etag", e.etag.empty() ? json(nullptr) : json(e.etag)}};
}

// The camera roll among the device's mounts: the one that takes no
// folders (its OPTIONS leave MKCOL out).
Task<Result<std::string>> find_camera_roll(Remote& remote) {
  std::vector<RemoteEntry> mounts;
  std::function<void(RemoteEntry)> keep = [&mounts](RemoteEntry e) {
    if (e.is_dir) mounts.push_back(std::move(e));
  };
  auto listed = co_await remote.list("/", keep);
  if (!listed) co_return std::move(listed).error().context("failed to list the device's mounts");
  std::vector<std::string> found;
  for (const auto& m : mounts) {
    auto allowed = co_await remote.allowed(m.path);
    if (allowed && !allowed->empty() && allowed->find("MKCOL") == std::string::npos)
      found.push_back(m.path);
  }
  if (found.size() == 1) co_return found.front();
  std::string names;
  for (const auto& m : mounts) names += (names.empty() ? "" : ", ") + m.path;
  if (found.empty()) {
    co_return Error::msg(
        fmt::format(
            "none of the device's mounts ({}) is its camera roll: name it with --from /MOUNT",
            names.empty() ? "none" : names),
        ErrorKind::NotFound);
  }
  co_return Error::msg(
      fmt::format("the device has several camera rolls ({}): name one with --from /MOUNT",
                  fmt::join(found, ", ")),
      ErrorKind::InvalidInput);
}

}  // namespace

int run_ls(const LsCommand& command, Console& console, const ProfileStore& store) {
  auto work = [&command, &console](Remote& remote, const Profile&) -> Task<int> {
    auto entry = co_await remote.stat(command.path);
    if (!entry) {
      console.error(std::move(entry).error().context(fmt::format("cannot list {}", command.path)));
      co_return kExitFailure;
    }
    std::vector<RemoteEntry> entries;
    if (entry->is_dir) {
      std::function<void(RemoteEntry)> keep = [&entries](RemoteEntry e) {
        entries.push_back(std::move(e));
      };
      auto listed = co_await remote.list(command.path, keep);
      if (!listed) {
        console.error(
            std::move(listed).error().context(fmt::format("cannot list {}", command.path)));
        co_return kExitFailure;
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    } else {
      entries.push_back(std::move(entry).value());
    }
    if (command.json) {
      json out = json::array();
      for (const auto& e : entries) out.push_back(entry_json(e));
      console.out(out.dump(2, ' ', false, json::error_handler_t::replace));
      co_return kExitOk;
    }
    // Written whole at the end, not a line at a time: a folder of many
    // thousand files goes out in a few writes.
    std::string text;
    for (const auto& e : entries) {
      text += fmt::format("{:>10}  {}  {}{}\n", e.is_dir ? "-" : human_bytes(e.size),
                          local_minutes(e.modified), terminal_text(e.name), e.is_dir ? "/" : "");
    }
    if (!text.empty()) text.pop_back();
    if (!text.empty()) console.out(text);
    co_return kExitOk;
  };
  return with_device(command.device, console, store, work, {});
}

namespace {

// The report a run in flight builds, for what Ctrl-C says of it.
struct LiveRun {
  TransferReport* report = nullptr;
  std::string command;
  bool json = false;
  std::optional<Profile> profile;
};

std::function<void(int)> stop_note(Console& console, std::shared_ptr<LiveRun> run) {
  return [&console, run](int) {
    if (run->json && run->report && run->profile) {
      console.out(report_json(*run->report, run->command, *run->profile, true)
                      .dump(2, ' ', false, json::error_handler_t::replace));
    }
    console.note("Stopped. Run the same command again to go on from where it stopped.");
  };
}

}  // namespace

int run_pull(const PullCommand& command, Console& console, const ProfileStore& store) {
  auto live = std::make_shared<LiveRun>(LiveRun{nullptr, "pull", command.json, std::nullopt});
  auto work = [&command, &console, live](Remote& remote, const Profile& profile) -> Task<int> {
    live->profile = profile;
    TransferOptions options;
    options.streams = jobs_of(command.jobs);
    std::filesystem::path local = command.local;
    std::function<Task<void>(TransferOptions, TransferReport&)> run =
        [&](TransferOptions o, TransferReport& r) -> Task<void> {
      co_await pull(remote, command.sources, local, o, r);
    };
    co_return co_await transfer(console, profile, "pull", command.json, "Copied", options, run,
                                live->report);
  };
  return with_device(command.device, console, store, work, stop_note(console, live));
}

int run_push(const PushCommand& command, Console& console, const ProfileStore& store) {
  auto live = std::make_shared<LiveRun>(LiveRun{nullptr, "push", command.json, std::nullopt});
  auto work = [&command, &console, live](Remote& remote, const Profile& profile) -> Task<int> {
    live->profile = profile;
    TransferOptions options;
    options.streams = jobs_of(command.jobs);
    std::vector<std::filesystem::path> sources(command.sources.begin(), command.sources.end());
    std::function<Task<void>(TransferOptions, TransferReport&)> run =
        [&](TransferOptions o, TransferReport& r) -> Task<void> {
      co_await push(remote, sources, command.dest, o, r);
    };
    co_return co_await transfer(console, profile, "push", command.json, "Copied", options, run,
                                live->report);
  };
  return with_device(command.device, console, store, work, stop_note(console, live));
}

int run_photos(const PhotosCommand& command, Console& console, const ProfileStore& store) {
  auto live = std::make_shared<LiveRun>(LiveRun{nullptr, "photos", command.json, std::nullopt});
  auto work = [&command, &console, live](Remote& remote, const Profile& profile) -> Task<int> {
    live->profile = profile;
    std::string roll;
    if (command.from) {
      roll = *command.from;
    } else {
      auto found = co_await find_camera_roll(remote);
      if (!found) {
        console.error(found.error());
        co_return kExitFailure;
      }
      roll = std::move(found).value();
    }
    TransferOptions options;
    options.streams = jobs_of(command.jobs);
    options.skip_same_size = true;
    std::filesystem::path local = command.local;
    std::function<Task<void>(TransferOptions, TransferReport&)> run =
        [&](TransferOptions o, TransferReport& r) -> Task<void> {
      co_await pull_files_of(remote, roll, local, o, r);
    };
    co_return co_await transfer(console, profile, "photos", command.json, "Copied", options, run,
                                live->report);
  };
  return with_device(command.device, console, store, work, stop_note(console, live));
}

}  // namespace tarn::client

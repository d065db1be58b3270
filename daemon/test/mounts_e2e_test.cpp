// Mounts as a paired computer sees them: the real tarn_server in the
// sandbox, WebDAV through the tunnel, "reload-mounts" through tarnctl.
#include "dav_call.hpp"
#include "tarn/base/queue.hpp"
#include "tarn/config/base64.hpp"
#include "tarn/dav/path.hpp"
#include "tarn/testing/device_data.hpp"
#include "tarn/testing/sandbox.hpp"
#include "tarn/testing/tunnel_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Identifier;
using testing::PlistEncoding;
using testing::Sandbox;
using Listing = std::map<std::string, bool>;

// Paths as the daemon sees them. sandbox.host() turns such a path into the one under the sandbox's
// root for direct access from the test.
const std::string kStorage = "/var/mobile/Library/local.tarn.daemon";
const std::string kLog = kStorage + "/daemon.log";
const std::string kMounts = kStorage + "/mounts.json";

struct MountsE2e : ::testing::Test {
  Sandbox sandbox;
  Sandbox::Process* daemon = nullptr;
  std::unique_ptr<testing::TunnelClient> client;

  void TearDown() override {
    // Whatever a test did, the daemon went on serving (and no sanitizer
    // ended it).
    if (daemon) {
      EXPECT_TRUE(daemon->running()) << daemon->stderr_text();
    }
  }
  void start() {
    daemon = &sandbox.spawn({testing::program_path("tarn_server")});
    ASSERT_TRUE(sandbox.wait_for_text(kLog, "listening on port 28988", 20s));
    client = connect();
    ASSERT_TRUE(client);
  }
  std::unique_ptr<testing::TunnelClient> connect() {
    auto p = nlohmann::json::parse(*sandbox.read_file(kStorage + "/tarn.key"))["p"];
    auto key = *config::Base64::decode(p.get<std::string>());
    auto opened = testing::TunnelClient::open(sandbox.connect_tcp(28988), std::move(key));
    EXPECT_TRUE(opened) << opened.error().report();
    return opened ? std::move(opened).value() : nullptr;
  }
  testing::TunnelClient::Reply request(
      std::string method, std::string target,
      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    http::Headers h;
    for (auto& [name, value] : headers) h.add(name, value);
    auto reply = client->request(method, target, std::move(h), std::move(body));
    EXPECT_TRUE(reply) << method << " " << target << ": " << reply.error().report();
    return reply ? std::move(reply).value() : testing::TunnelClient::Reply{};
  }
  Listing propfind(std::string target) {
    auto reply = request("PROPFIND", target, {{"Depth", "1"}});
    EXPECT_EQ(reply.status, 207) << target;
    return testing::listed(reply.body);
  }
  std::string log() { return sandbox.read_file(kLog).value_or(""); }
  bool logged(std::string_view line) {
    return log().find(std::string(line) + "\n") != std::string::npos;
  }
  Sandbox::Output reload() {
    return sandbox.run({testing::program_path("tarnctl"), "reload-mounts"});
  }
};

TEST_F(MountsE2e, WithoutAMountListTheRootIsAnEmptyCollection) {
  start();
  EXPECT_TRUE(logged("[ERROR] failed to read mounts.json: No such file or directory (os error 2)"))
      << log();
  EXPECT_EQ(propfind("/"), (Listing{{"/", true}}));
  auto any = request("GET", "/Photos/IMG_0001.JPG");
  EXPECT_EQ(any.status, 404);
  EXPECT_EQ(any.body, "not found");
}

// A device with containers, an iCloud folder and a camera roll.
void populate(Sandbox& sandbox) {
  SCOPED_TRACE("populate");
  auto groups = sandbox.host("/var/mobile/Containers/Shared/AppGroup");
  auto data = sandbox.host("/var/mobile/Containers/Data/Application");
  testing::write_container(groups / "0A1B",
                           Identifier::of("group.com.apple.FileProvider.LocalStorage"),
                           PlistEncoding::Binary);
  sandbox.make_dirs("/var/mobile/Containers/Shared/AppGroup/0A1B/File Provider Storage");
  testing::write_container(groups / "2C3D", Identifier::number(), PlistEncoding::Xml);
  testing::write_container(data / "4E5F", Identifier::of("com.example.notes"), PlistEncoding::Xml);
  sandbox.write_file("/var/mobile/Containers/Data/Application/4E5F/Documents/todo.txt", "milk");
  sandbox.write_file("/var/mobile/Containers/Data/Application/README", "a plain file");
  // A metadata list that is a FIFO: reading it would wait for a writer.
  sandbox.make_dirs("/var/mobile/Containers/Data/Application/6A7B");
  ASSERT_EQ(::mkfifo((data / "6A7B" / ".com.apple.mobile_container_manager.metadata.plist").c_str(),
                     0644),
            0);
  sandbox.write_file("/var/mobile/Library/Mobile Documents/a~b~c/cloud.txt", "in the cloud");
  sandbox.write_file("/var/mobile/Documents/note.txt", "a note");
  sandbox.make_dirs("/var/mobile/Media/DCIM/100APPLE");
}

TEST_F(MountsE2e, EveryKindResolvesOrIsRefusedAndTheRootListsWhatResolved) {
  populate(sandbox);
  sandbox.write_file(kMounts, R"({
    "Docs": {"path": "/var/mobile/Documents"},
    "Missing": {"path": "/var/mobile/nothing"},
    "Cloud": {"icloudbundle": "a.b.c"},
    "Notes": {"bundle": "com.example.notes"},
    "Ghost": {"bundle": "com.example.ghost"},
    "Photos": {"preset": "photos"},
    "Local": {"preset": {"localfiles": null}},
    "Home": {"preset": "home"},
    "Documents": {"preset": "documents"},
    "My Photos": {"preset": "photos"},
    "TARN": {"preset": "home"}
  })");
  start();
  for (const char* line : {
           "[INFO] loaded mounts.json",
           "[INFO] Mount 'Docs' -> /var/mobile/Documents",
           "[ERROR] Mount 'Missing' -> /var/mobile/nothing DOESN'T EXIST",
           "[INFO] Mount 'Cloud' -> /var/mobile/Library/Mobile Documents/a~b~c",
           "[INFO] Mount 'Notes' -> /var/mobile/Containers/Data/Application/4E5F",
           "[INFO] Mount 'Photos' -> Photos",
           "[INFO] Mount 'Local' -> /var/mobile/Containers/Shared/AppGroup/0A1B/File Provider "
           "Storage",
           "[INFO] Mount 'Home' -> /var/mobile",
           "[INFO] Mount 'Documents' -> /var/mobile/Documents",
           "[WARN] Mount [My Photos] has an invalid name, skipping!",
           "[WARN] Mount [TARN] has an invalid name, skipping!",
       }) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }
  EXPECT_EQ(log().find("Ghost"), std::string::npos);
  EXPECT_EQ(propfind("/"), (Listing{{"/", true},
                                    {"/Docs/", true},
                                    {"/Cloud/", true},
                                    {"/Notes/", true},
                                    {"/Photos/", true},
                                    {"/Local/", true},
                                    {"/Home/", true},
                                    {"/Documents/", true}}));

  // Each mount serves its own folder.
  EXPECT_EQ(request("GET", "/Cloud/cloud.txt").body, "in the cloud");
  EXPECT_EQ(request("GET", "/Notes/Documents/todo.txt").body, "milk");
  EXPECT_EQ(request("GET", "/Home/Documents/note.txt").body, "a note");
  EXPECT_EQ(propfind("/Local/"), (Listing{{"/Local/", true}}));
  EXPECT_EQ(request("PUT", "/Docs/new.txt", {}, "written").status, 201);
  EXPECT_EQ(sandbox.read_file("/var/mobile/Documents/new.txt"), "written");
  EXPECT_EQ(request("GET", "/Documents/new.txt").body, "written");
  EXPECT_EQ(propfind("/Docs/"),
            (Listing{{"/Docs/", true}, {"/Docs/note.txt", false}, {"/Docs/new.txt", false}}));
  EXPECT_EQ(request("DELETE", "/Docs/new.txt").status, 204);
  EXPECT_FALSE(sandbox.read_file("/var/mobile/Documents/new.txt"));
}

TEST_F(MountsE2e, RoutesByTheWholeFirstSegmentPercentDecoded) {
  sandbox.write_file("/var/mobile/x/f", "in x");
  sandbox.write_file("/var/mobile/xy/f", "in xy");
  sandbox.write_file(
      "/var/mobile/\xc3\x89"
      "crits/e.txt",
      "accented");
  sandbox.write_file("/var/mobile/Documents/2021/a.jpg", "picture");
  sandbox.write_file(kMounts, R"({
    "X": {"path": "/var/mobile/x"},
    "XY": {"path": "/var/mobile/xy"},
    "\u00c9crits": {"path": "/var/mobile/\u00c9crits"},
    "Photos": {"preset": "documents"},
    "": {"preset": "home"},
    ".": {"preset": "home"},
    "..": {"preset": "documents"},
    "Nul": {"path": "/var/mobile/Documents\u0000junk"}
  })");
  start();
  for (std::string line : {
           std::string("[WARN] Mount [] has an invalid name, skipping!"),
           std::string("[WARN] Mount [.] has an invalid name, skipping!"),
           std::string("[WARN] Mount [..] has an invalid name, skipping!"),
           "[ERROR] Mount 'Nul' -> /var/mobile/Documents" + std::string(1, '\0') +
               "junk DOESN'T EXIST",
       }) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }
  const Listing root{
      {"/", true}, {"/X/", true}, {"/XY/", true}, {"/%C3%89crits/", true}, {"/Photos/", true}};
  EXPECT_EQ(propfind("/"), root);
  EXPECT_EQ(propfind("/?x=1"), root);
  // (A request without any path cannot be sent over HTTP/2; the router's
  // unit test covers it.)
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/X/f", 200, "in x"},
      {"/XY/f", 200, "in xy"},
      // As the root lists it, and as raw UTF-8.
      {"/%C3%89crits/e.txt", 200, "accented"},
      {"/Écrits/e.txt", 200, "accented"},
      {"/%50hotos/2021/a.jpg", 200, "picture"},
      {"/Photos/2021/a.jpg", 200, "picture"},
      {"/XYZ/f", 404, "not found"},
      {"/PhotosOld/x", 404, "not found"},
      {"/photos/2021/a.jpg", 404, "not found"},
      {"//", 404, "not found"},
      {"/./f", 404, "not found"},
      // A ".." above the root is no path at all, whatever follows it.
      {"/../Documents/2021/a.jpg", 400, "400 Bad Request\n"},
      {"/Nul/2021/a.jpg", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto reply = request("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  EXPECT_EQ(propfind("/Photos"), (Listing{{"/Photos/", true}, {"/Photos/2021/", true}}));
}

TEST_F(MountsE2e, TheCameraRollIsOneFlatFolderAddressedByNumber) {
  const std::string dcim = "/var/mobile/Media/DCIM";
  const std::map<std::string, std::string> files{
      {"100APPLE/IMG_0999.JPG", "999"},
      {"100APPLE/IMG_0001", "no extension"},
      {"100APPLE/IMG_0001.JPG.bak", "backup"},
      {"100APPLE/IMG_+12.JPG", "plus"},
      {"100APPLE/IMG_.JPG", "no number"},
      {"100APPLE/IMG_E0001.HEIC", "edited"},
      {"100APPLE/img_0001.jpg", "lower case"},
      {"100APPLE/IMG_1500.JPG", "misplaced"},
      {"100APPLE/IMG_0005.JPG", "to delete"},
      {"101APPLE/IMG_1000.JPG", "1000"},
      {" 102APPLE /IMG_2001.JPG", "spaced folder"},
      {"112APPLE/IMG_12345.MOV", "12345"},
      {"ABCAPPLE/IMG_0002.JPG", "not a photo folder"},
  };
  for (const auto& [path, content] : files) sandbox.write_file(dcim + "/" + path, content);
  sandbox.write_file(kMounts, R"({"Photos": {"preset": "photos"}})");
  start();

  Listing merged{{"/Photos/", true}};
  for (const auto& [path, content] : files) {
    if (!path.starts_with("ABC")) {
      merged["/Photos/" + dav::url_encode(path.substr(path.find('/') + 1))] = false;
    }
  }
  EXPECT_EQ(propfind("/Photos/"), merged);

  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"IMG_0999.JPG", 200, "999"},        {"IMG_1000.JPG", 200, "1000"},
      {"IMG_12345.MOV", 200, "12345"},     {"IMG_0001", 200, "no extension"},
      {"IMG_0001.JPG.bak", 200, "backup"}, {"IMG_+12.JPG", 200, "plus"},
      {"IMG_70000.JPG", 404, ""},          {"IMG_.JPG", 404, ""},
      {"IMG_E0001.HEIC", 404, ""},         {"img_0001.jpg", 404, ""},
      {"IMG_1500.JPG", 404, ""},  // listed, but looked for in 101APPLE
      {"IMG_0002.JPG", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = request("GET", "/Photos/" + c.name);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }

  EXPECT_EQ(request("DELETE", "/Photos/IMG_0005.JPG").status, 204);
  EXPECT_FALSE(sandbox.read_file(dcim + "/100APPLE/IMG_0005.JPG"));

  auto tree = [&] {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(sandbox.host(dcim))) out.insert(e.path());
    return out;
  };
  auto before = tree();
  // Refused, each with its reason.
  auto mkcol = request("MKCOL", "/Photos/113APPLE");
  EXPECT_EQ(mkcol.status, 403);
  EXPECT_NE(mkcol.body.find("no folders"), std::string::npos) << mkcol.body;
  for (std::string method : {"MOVE", "COPY"}) {
    auto r = request(method, "/Photos/IMG_0999.JPG", {{"Destination", "/Photos/IMG_0998.JPG"}});
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_NE(r.body.find("not moved or copied inside the camera roll"), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(MountsE2e, CopiesAndMovesGoBetweenMountsAndTheCameraRollKeepsItsRules) {
  // Documents lies inside Home: two mounts of one disk.
  const std::string dcim = "/var/mobile/Media/DCIM";
  sandbox.write_file(dcim + "/100APPLE/IMG_0001.JPG", "picture");
  sandbox.write_file("/var/mobile/Documents/folder/a.txt", "a");
  sandbox.write_file(kMounts, R"({"Photos": {"preset": "photos"}, "Home": {"preset": "home"},
                                  "Documents": {"preset": "documents"}})");
  start();

  // The cases run in order on one disk and build on each other: the second moves the pic.jpg that
  // the first made, and the last copies back the folder that the one before it moved away. Refused
  // cases must leave their sources in place for those that follow.
  struct Case {
    std::string method;
    std::string from;
    std::string to;
    int status;
    std::string reason;
  } cases[] = {
      // A picture out of the camera roll, and a numbered one into it.
      {"COPY", "/Photos/IMG_0001.JPG", "/Documents/pic.jpg", 201, ""},
      {"MOVE", "/Documents/pic.jpg", "/Photos/IMG_0002.JPG", 201, ""},
      // It takes nothing a PUT or MKCOL there could not make.
      {"COPY", "/Documents/folder", "/Photos/IMG_0003.JPG", 403, "no folders"},
      {"COPY", "/Documents/folder/a.txt", "/Photos/a.txt", 403, "IMG_"},
      // The same file reached through both mounts, a folder into itself.
      {"MOVE", "/Home/Documents/folder/a.txt", "/Documents/folder/a.txt", 403, ""},
      {"MOVE", "/Home/Documents", "/Documents/inner", 409, ""},
      // Beside the mounts.
      {"MOVE", "/Documents/folder", "/folder", 403, "the root holds only the mounts"},
      // A folder across and back.
      {"MOVE", "/Documents/folder", "/Home/moved", 201, ""},
      {"COPY", "/Home/moved", "/Documents/folder", 201, ""},
  };
  for (const auto& c : cases) {
    // "/Home/Documents/folder/a.txt" and "/Documents/folder/a.txt" are one file under two URLs.
    // Comparing the URLs would not reveal it; a move carried out as copy and delete could then
    // destroy the file.
    auto r = request(c.method, c.from, {{"Destination", c.to}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.from << " -> " << c.to << ": " << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
  }
  EXPECT_EQ(sandbox.read_file(dcim + "/100APPLE/IMG_0001.JPG"), "picture");
  EXPECT_EQ(sandbox.read_file(dcim + "/100APPLE/IMG_0002.JPG"), "picture");
  // The copy left its source in the camera roll, while the move took pic.jpg away from Documents.
  EXPECT_FALSE(sandbox.read_file("/var/mobile/Documents/pic.jpg"));
  EXPECT_EQ(sandbox.read_file("/var/mobile/moved/a.txt"), "a");
  EXPECT_EQ(sandbox.read_file("/var/mobile/Documents/folder/a.txt"), "a");
}

TEST_F(MountsE2e, AReloadDuringASlowUploadAnswersAtOnceAndTheUploadCompletesWhole) {
  sandbox.write_file("/var/mobile/Documents/note.txt", "a note");
  sandbox.write_file("/var/mobile/x/f", "in x");
  sandbox.write_file(kMounts,
                     R"({"Docs": {"preset": "documents"}, "X": {"path": "/var/mobile/x"}})");
  start();
  const std::string key = *sandbox.read_file(kStorage + "/tarn.key");

  // A PUT whose body the test holds back: its handler reads the body for
  // as long as the test wants.
  auto [more, chunks] = UnboundedQueue<std::string>::make();
  struct Held final : http::Body {
    UnboundedQueue<std::string>::Receiver chunks;
    std::string pending;
    explicit Held(UnboundedQueue<std::string>::Receiver r) : chunks(std::move(r)) {}
    Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
      if (pending.empty()) {
        auto chunk = co_await chunks.recv();
        if (!chunk) co_return std::size_t{0};
        pending = std::move(*chunk);
      }
      std::size_t n = std::min(buf.size(), pending.size());
      std::memcpy(buf.data(), pending.data(), n);
      pending.erase(0, n);
      co_return n;
    }
  };
  const std::string first(100000, 'a'), second(100000, 'b');
  more.send(first);
  auto put = std::async(
      std::launch::async, [&, body = std::make_unique<Held>(std::move(chunks))]() mutable {
        return client->request_streamed("PUT", "/Docs/slow.bin", {}, std::move(body));
      });
  // The handler is writing: its staged file is beside note.txt.
  auto docs = sandbox.host("/var/mobile/Documents");
  for (int i = 0; i < 1000 && std::distance(fs::directory_iterator(docs), {}) < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(docs), {}), 2);

  // The new list drops the mount the upload runs on and serves the same
  // folder under another name.
  sandbox.write_file(kMounts,
                     R"({"Documents": {"preset": "documents"}, "X": {"path": "/var/mobile/x"},
                                  "Home": {"preset": "home"}})");
  // All of it while the upload goes on: the reload answers, then every
  // mount, the root and the control socket. (Bounded: were any of them to
  // wait for the upload, the test lets the upload end and reports it.)
  struct Seen {
    Sandbox::Output reload, pubkey;
    std::map<std::string, testing::TunnelClient::Reply> replies;
  };
  auto meanwhile = std::async(std::launch::async, [&] {
    Seen seen;
    seen.reload = sandbox.run({testing::program_path("tarnctl"), "reload-mounts"});
    auto other = connect();
    if (!other) return seen;
    for (std::string target :
         {"/Documents/note.txt", "/X/f", "/Home/Documents/note.txt", "/Docs/note.txt", "/"}) {
      http::Headers headers;
      headers.add("Depth", "1");
      auto reply = other->request(target == "/" ? "PROPFIND" : "GET", target, std::move(headers));
      if (reply) seen.replies[target] = std::move(reply).value();
    }
    seen.pubkey = sandbox.run({testing::program_path("tarnctl"), "pubkey"});
    return seen;
  });
  bool answered = meanwhile.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the reload or a request waited for the upload";
  EXPECT_NE(put.wait_for(0s), std::future_status::ready);
  if (answered) {
    auto seen = meanwhile.get();
    EXPECT_EQ(seen.reload.status, 0) << seen.reload.err;
    EXPECT_EQ(seen.reload.out, "ok\n");
    EXPECT_EQ(seen.replies["/Documents/note.txt"].body, "a note");
    EXPECT_EQ(seen.replies["/X/f"].body, "in x");
    EXPECT_EQ(seen.replies["/Home/Documents/note.txt"].body, "a note");
    EXPECT_EQ(seen.replies["/Docs/note.txt"].status, 404);
    EXPECT_EQ(testing::listed(seen.replies["/"].body),
              (Listing{{"/", true}, {"/Documents/", true}, {"/X/", true}, {"/Home/", true}}));
    EXPECT_EQ(seen.pubkey.status, 0) << seen.pubkey.err;
    EXPECT_EQ(seen.pubkey.out, nlohmann::json::parse(key)["p"].get<std::string>() + "\n");
  }

  // The upload ends on the handler it started with.
  more.send(second);
  { auto done = std::move(more); }
  auto reply = put.get();
  if (!answered) meanwhile.wait();
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(sandbox.read_file("/var/mobile/Documents/slow.bin"), first + second);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(docs)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"note.txt", "slow.bin"}));
}

TEST_F(MountsE2e, DaemonLogMovesToDotOneAtTenMegabytes) {
  // Every refused name is a line: 120 lines of about 90 kB pass 10 MB.
  const std::string filler(90000, 'x');
  std::string json = "{";
  for (int i = 0; i < 120; ++i) {
    json += fmt::format(R"({}"bad name {:03} {}": {{"preset": "home"}})", i ? "," : "", i, filler);
  }
  json += "}";
  sandbox.write_file(kMounts, json);
  start();
  auto log1 = sandbox.read_file(kLog + ".1").value_or("");
  auto current = log();
  const std::size_t cap = 10 << 20;
  EXPECT_GT(log1.size(), cap - 100000);
  EXPECT_LE(log1.size(), cap);
  EXPECT_LE(current.size(), cap);
  EXPECT_NE(log1.find("[INFO] loaded mounts.json\n"), std::string::npos) << log1.substr(0, 100);
  // Every line whole, each refused name once across the two files.
  std::map<std::string, int> refused;
  for (const std::string* file : {&log1, &current}) {
    std::size_t pos = 0;
    while (pos < file->size()) {
      auto end = file->find('\n', pos);
      ASSERT_NE(end, std::string::npos) << "a line without its end";
      std::string line = file->substr(pos, end - pos);
      ASSERT_TRUE(line.starts_with("[")) << line.substr(0, 60);
      if (line.starts_with("[WARN] Mount [bad name ")) {
        EXPECT_EQ(
            line.size(),
            std::string("[WARN] Mount [bad name 000 ] has an invalid name, skipping!").size() +
                filler.size());
        EXPECT_TRUE(line.ends_with(filler + "] has an invalid name, skipping!"));
        ++refused[line.substr(0, 30)];
      }
      pos = end + 1;
    }
  }
  EXPECT_EQ(refused.size(), 120u);
  for (auto& [line, count] : refused) EXPECT_EQ(count, 1) << line;
}

TEST_F(MountsE2e, TheBundlesCommandSaysWhyTheContainersCouldNotBeRead) {
  sandbox.make_dirs("/var/mobile/Containers/Shared/AppGroup");
  start();
  auto reply = sandbox.run({testing::program_path("tarnctl"), "bundles"}, 20s);
  EXPECT_NE(reply.status, 0);
  EXPECT_EQ(reply.out, "");
  EXPECT_TRUE(sandbox.wait_for_text(
      kLog,
      "[ERROR] failed to read Applications container: No such file or directory (os error 2)\n"))
      << log();
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "failed to list app bundles")) << log();
}

TEST_F(MountsE2e, ABrokenFileKeepsTheOldMountsAndAReloadDropsLocks) {
  sandbox.write_file("/var/mobile/Documents/note.txt", "a note");
  sandbox.write_file(kMounts, R"({"Docs": {"preset": "documents"}})");
  start();

  // Cut off after the comma, so it does not parse. The reload has to fail before it touches the
  // table in use, and the old mount goes on serving.
  sandbox.write_file(kMounts, R"({"Docs": {"preset": "documents"},)");
  auto broken = reload();
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(sandbox.wait_for_text(kLog, "[ERROR] failed to read mounts.json: "));
  EXPECT_EQ(request("GET", "/Docs/note.txt").body, "a note");

  const std::string lockinfo =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype></D:lockinfo>)";
  auto locked = request("LOCK", "/Docs/note.txt", {}, lockinfo);
  ASSERT_EQ(locked.status, 200);
  std::string token(locked.headers.get("lock-token").value_or(""));
  ASSERT_FALSE(token.empty());
  // Sent without the lock token, so the lock refuses it; this shows that the lock holds before the
  // reload.
  EXPECT_EQ(request("PUT", "/Docs/note.txt", {}, "refused").status, 423);

  // The same mounts again: new handlers, new lock stores.
  sandbox.write_file(kMounts, R"({"Docs": {"preset": "documents"}})");
  auto again = reload();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ok\n");
  // The same request now succeeds, because the lock was kept by the handler that the reload
  // replaced. For the same reason the old token is unknown to the new handler, and UNLOCK gives
  // 409.
  EXPECT_EQ(request("PUT", "/Docs/note.txt", {}, "taken").status, 204);
  EXPECT_EQ(request("UNLOCK", "/Docs/note.txt", {{"Lock-Token", token}}).status, 409);
  EXPECT_EQ(sandbox.read_file("/var/mobile/Documents/note.txt"), "taken");
}

}  // namespace
}  // namespace tarn

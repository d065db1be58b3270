// The handler over a disk that fails: every request below is run once to
// count its file-system calls, then again with each of those calls failing
// in turn (ENOSPC, EIO, EACCES; once, or from then on), and after each run
// the tree is checked for what must hold whatever failed: the old content
// whole, nothing lost, no staging file left behind, locks as they were,
// and reads of a broken disk answered with an error, never a short body.
#include "faulty_fs.hpp"
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

// A request body that arrives in pieces, as from a network.
class PiecewiseBody final : public http::Body {
 public:
  explicit PiecewiseBody(std::string data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{16 * 1024}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> length() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Every file and folder below `root` with the content of each file
// ("<dir>" for folders), staging files included.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = "/" + fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : read_file(e.path().string());
  }
  return out;
}

// Staging files and folders, and their notes on the served folders (any
// folder below `root` may be one).
std::vector<std::string> debris_in(const std::string& root) {
  std::vector<std::string> out;
  auto notes_on = [&](const std::string& dir) {
    char names[4096];
    ssize_t n = ::listxattr(dir.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n;) {
      std::string_view one(names + i);
      if (one.starts_with("user.tarn.staging.")) out.push_back(dir + ": " + std::string(one));
      i += static_cast<ssize_t>(one.size()) + 1;
    }
  };
  notes_on(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with(".tarn-part-")) out.push_back(e.path().string());
    if (e.is_directory()) notes_on(e.path().string());
  }
  return out;
}

// Carries every request from one handler's tree into another's, as the
// daemon's router does between two mounts.
struct Across final : http::Handler {
  Across(DavHandler& from, DavHandler& to) : from(from), to(to) {}
  Task<http::Response> handle(http::Request request) override {
    auto parsed = parse_request(request);
    if (!parsed) co_return co_await from.handle(std::move(request));
    co_return co_await from.copy_move_into(std::move(request), std::move(*parsed), to);
  }
  DavHandler& from;
  DavHandler& to;
};

bool ok_status(int s) { return s >= 200 && s < 300; }

const std::string kBig(300 * 1024, 'b');  // more than one read of a file

struct Fixture {
  explicit Fixture(bool rename = true) {
    h = handler_at_mnt(faulty_fs(std::make_shared<LocalFs>(tmp.str()), plan, rename));
  }
  Reply req(std::string method, std::string target, HeaderList headers = {},
            std::string body = {}) {
    return call_with_body(*h, std::move(method), std::move(target), std::move(headers),
                          std::make_unique<PiecewiseBody>(std::move(body)));
  }
  // COPY or MOVE of /src to /dst.
  Reply src_to_dst(std::string method, HeaderList more = {}) {
    more.emplace(more.begin(), "Destination", "http://device.test:8080/mnt/dst");
    return req(std::move(method), "/mnt/src", std::move(more));
  }
  // A tree: /src/a, /src/big, /src/sub/c, /src/sub/deeper/d, and /f.
  void make_tree() {
    fs::create_directories(tmp.file("src/sub/deeper"));
    write_file(tmp.file("src/a"), "content of a");
    write_file(tmp.file("src/big"), kBig);
    write_file(tmp.file("src/sub/c"), "content of c");
    write_file(tmp.file("src/sub/deeper/d"), "content of d");
    write_file(tmp.file("f"), "old content");
  }
  // Two mounts on the same failing disk: /L serves l/ and /R serves r/;
  // a tree l/src, and r/ empty.
  void make_mounts() {
    fs::create_directories(tmp.file("l/src/sub/deeper"));
    fs::create_directories(tmp.file("r"));
    write_file(tmp.file("l/src/a"), "content of a");
    write_file(tmp.file("l/src/big"), kBig);
    write_file(tmp.file("l/src/sub/c"), "content of c");
    write_file(tmp.file("l/src/sub/deeper/d"), "content of d");
    auto mount = [&](const char* dir, const char* prefix) {
      HandlerConfig c;
      c.fs = faulty_fs(std::make_shared<LocalFs>(tmp.file(dir)), plan);
      c.locks = std::make_shared<LockStore>();
      c.prefix = prefix;
      return make_dav_handler(std::move(c));
    };
    left = mount("l", "/L");
    right = mount("r", "/R");
  }
  // COPY or MOVE of /L/src to /R/dst.
  Reply across(std::string method, HeaderList more = {}) {
    more.emplace(more.begin(), "Destination", "http://device.test:8080/R/dst");
    Across carry(*left, *right);
    return call_with_body(carry, std::move(method), "/L/src", std::move(more),
                          std::make_unique<PiecewiseBody>(std::string()));
  }
  TempDir tmp{"dav"};
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  std::shared_ptr<DavHandler> h;
  std::shared_ptr<DavHandler> left, right;
  std::string token;  // of a lock a scenario took
};

// The files of `tree` below `from`, as they would lie below `to`.
std::map<std::string, std::string> moved(const std::map<std::string, std::string>& tree,
                                         const std::string& from, const std::string& to) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : tree) {
    if (path.starts_with(from + "/")) out[to + path.substr(from.size())] = content;
  }
  return out;
}

// Everything outside /dst as it was before a COPY to it.
void expect_unchanged_outside_dst(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
  for (const auto& [path, content] : before) {
    if (path.starts_with("/dst")) continue;
    auto now = after.find(path);
    EXPECT_TRUE(now != after.end() && now->second == content)
        << path << " changed by a COPY from it";
  }
}

// Nothing lost by a MOVE of /src to /dst, wherever it stopped: every file
// is whole at its old place or at its new one.
void expect_nothing_lost(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  auto holds = [&](const std::string& path, const std::string& content) {
    auto now = after.find(path);
    return now != after.end() && now->second == content;
  };
  for (const auto& [path, content] : before) {
    if (!path.starts_with("/src/") || content == "<dir>") continue;
    EXPECT_TRUE(holds(path, content) || holds("/dst" + path.substr(4), content))
        << path << " was lost by a failed MOVE";
  }
}

struct Scenario {
  std::string name;
  std::function<void(Fixture&)> setup;
  std::function<Reply(Fixture&)> act;
  // Checks the tree after `act` with a disk that works again; `before` is
  // the tree before it.
  std::function<void(Fixture&, const Reply&, const std::map<std::string, std::string>& before)>
      check;
  // Whether the file system renames; without, MOVE copies and deletes.
  bool rename = true;
};

// More than two of the pieces an upload is written in, each byte telling
// where it belongs: pieces written out of order or twice show.
const std::string kNew = [] {
  std::string s(600 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i / 1000 + i) % 26);
  return s;
}();

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  out.push_back({"staged PUT over a file", [](Fixture& f) { f.make_tree(); },
                 [](Fixture& f) { return f.req("PUT", "/mnt/f", {}, kNew); },
                 [](Fixture& f, const Reply& o, const auto&) {
                   auto now = read_file(f.tmp.file("f"));
                   if (ok_status(o.status)) {
                     EXPECT_EQ(now, kNew);
                   } else {
                     EXPECT_EQ(now, "old content") << "a failed upload changed the file";
                   }
                 }});
  out.push_back({"PUT of a new file", [](Fixture& f) { f.make_tree(); },
                 [](Fixture& f) { return f.req("PUT", "/mnt/src/new", {}, kNew); },
                 [](Fixture& f, const Reply& o, const auto&) {
                   if (ok_status(o.status)) {
                     EXPECT_EQ(read_file(f.tmp.file("src/new")), kNew);
                   } else {
                     EXPECT_FALSE(exists(f.tmp.file("src/new"))) << "a failed upload left a file";
                   }
                 }});
  out.push_back({"COPY of a tree", [](Fixture& f) { f.make_tree(); },
                 [](Fixture& f) { return f.src_to_dst("COPY"); },
                 [](Fixture& f, const Reply& o, const auto& before) {
                   auto after = tree_of(f.tmp.str());
                   auto want = moved(before, "/src", "/dst");
                   expect_unchanged_outside_dst(before, after);
                   // What arrived is whole, wherever the copy stopped.
                   for (const auto& [path, content] : after) {
                     if (!path.starts_with("/dst/")) continue;
                     EXPECT_EQ(content, want[path]) << path << " arrived broken";
                   }
                   if (o.status == 201) {
                     for (const auto& [path, content] : want)
                       EXPECT_EQ(after[path], content) << path;
                   }
                 }});
  out.push_back({"COPY of a tree over a tree",
                 [](Fixture& f) {
                   f.make_tree();
                   fs::create_directories(f.tmp.file("dst/old"));
                   write_file(f.tmp.file("dst/a"), "old a");
                 },
                 [](Fixture& f) {
                   return f.src_to_dst("COPY", {{"Overwrite", "T"}});
                 },
                 [](Fixture& f, const Reply& o, const auto& before) {
                   auto after = tree_of(f.tmp.str());
                   auto want = moved(before, "/src", "/dst");
                   expect_unchanged_outside_dst(before, after);
                   for (const auto& [path, content] : after) {
                     if (!path.starts_with("/dst/")) continue;
                     // The old destination may be gone or still there; a
                     // file is either an old one or a whole new one.
                     bool old_one = before.count(path) && before.at(path) == content;
                     EXPECT_TRUE(old_one || content == want[path])
                         << path << " is neither old nor new";
                   }
                   if (o.status == 204 || o.status == 201) {
                     EXPECT_EQ(moved(after, "/dst", "/dst"), want);
                   }
                 }});
  out.push_back({"MOVE of a tree", [](Fixture& f) { f.make_tree(); },
                 [](Fixture& f) { return f.src_to_dst("MOVE"); },
                 [](Fixture& f, const Reply& o, const auto& before) {
                   auto after = tree_of(f.tmp.str());
                   expect_nothing_lost(before, after);
                   if (o.status == 201) {
                     EXPECT_FALSE(after.count("/src"));
                     EXPECT_EQ(moved(after, "/dst", "/dst"), moved(before, "/src", "/dst"));
                   }
                 }});
  out.push_back({"MOVE of a tree over a tree",
                 [](Fixture& f) {
                   f.make_tree();
                   fs::create_directories(f.tmp.file("dst/old"));
                   write_file(f.tmp.file("dst/old/x"), "old x");
                 },
                 [](Fixture& f) {
                   return f.src_to_dst("MOVE", {{"Overwrite", "T"}});
                 },
                 [](Fixture& f, const Reply& o, const auto& before) {
                   auto after = tree_of(f.tmp.str());
                   expect_nothing_lost(before, after);
                   if (o.status == 204) {
                     EXPECT_EQ(moved(after, "/dst", "/dst"), moved(before, "/src", "/dst"));
                   }
                 }});
  out.push_back(
      {"PROPPATCH",
       [](Fixture& f) {
         f.make_tree();
         auto r = f.req(
             "PROPPATCH", "/mnt/f", {},
             "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
             "<D:set><D:prop><Z:color>red</Z:color></D:prop></D:set></D:propertyupdate>");
         ASSERT_EQ(r.status, 207);
       },
       [](Fixture& f) {
         return f.req("PROPPATCH", "/mnt/f", {},
                      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
                      "<D:set><D:prop><Z:color>blue</Z:color><Z:size>10</Z:size></D:prop></D:set>"
                      "<D:remove><D:prop><Z:gone/></D:prop></D:remove></D:propertyupdate>");
       },
       [](Fixture& f, const Reply& o, const auto&) {
         auto props = f.req(
             "PROPFIND", "/mnt/f", {{"Depth", "0"}},
             "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>");
         ASSERT_EQ(props.status, 207);
         bool blue = props.body.find(">blue<") != std::string::npos;
         bool red = props.body.find(">red<") != std::string::npos;
         bool size = props.body.find(">10<") != std::string::npos;
         // All of a PROPPATCH or nothing of it.
         EXPECT_TRUE((blue && size && !red) || (red && !blue && !size)) << props.body;
         bool claimed = o.status == 207 && o.body.find("200 OK") != std::string::npos &&
                        o.body.find("HTTP/1.1 5") == std::string::npos &&
                        o.body.find("HTTP/1.1 4") == std::string::npos;
         if (claimed) {
           EXPECT_TRUE(blue) << "a PROPPATCH answered as done was not";
         }
         if (blue) {
           EXPECT_TRUE(o.status == 207 && o.body.find("200 OK") != std::string::npos)
               << "a PROPPATCH answered as failed was done: " << o.body;
         }
       }});
  out.push_back(
      {"MOVE of a locked tree",
       [](Fixture& f) {
         f.make_tree();
         auto r = f.req(
             "LOCK", "/mnt/src", {{"Depth", "infinity"}},
             "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>");
         ASSERT_EQ(r.status, 200);
         auto token = r.headers.get("lock-token");
         ASSERT_TRUE(token && token->size() > 2);
         f.token = std::string(token->substr(1, token->size() - 2));
       },
       [](Fixture& f) {
         return f.src_to_dst("MOVE", {{"If", "(<" + f.token + ">)"}});
       },
       [](Fixture& f, const Reply& o, const auto&) {
         bool source_there = exists(f.tmp.file("src"));
         if (o.status == 201) {
           EXPECT_FALSE(source_there);
         }
         if (source_there) {
           // The lock still guards what is left of the folder,
           // wherever a failed MOVE stopped.
           EXPECT_EQ(f.req("PUT", "/mnt/src/a", {}, "x").status, 423);
           if (exists(f.tmp.file("src/a"))) {
             EXPECT_EQ(read_file(f.tmp.file("src/a")), "content of a");
           }
           EXPECT_EQ(f.req("UNLOCK", "/mnt/src", {{"Lock-Token", "<" + f.token + ">"}}).status,
                     204);
         } else {
           // Gone with its folder.
           EXPECT_EQ(f.req("PUT", "/mnt/src/a", {}, "z").status, 409);
         }
         // What moved is not locked: locks stay with their URL.
         if (exists(f.tmp.file("dst/a"))) {
           EXPECT_TRUE(ok_status(f.req("PUT", "/mnt/dst/a", {}, "y").status));
         }
       }});
  // Between two mounts a folder lands whole or not at all: under /R/dst
  // there is the old tree or the new one, never a part or a mix, and a
  // moved source goes only once the new tree is in place.
  auto part = [](const std::map<std::string, std::string>& tree, const std::string& below) {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : tree) {
      if (path == below || path.starts_with(below + "/")) out[path] = content;
    }
    return out;
  };
  auto across_check = [part](bool move, bool over) {
    return [=](Fixture& f, const Reply& o, const std::map<std::string, std::string>& before) {
      auto after = tree_of(f.tmp.str());
      auto want = moved(before, "/l/src", "/r/dst");
      want["/r/dst"] = "<dir>";
      auto old = part(before, "/r/dst");
      auto now = part(after, "/r/dst");
      bool landed = now == want;
      EXPECT_TRUE(landed || now == old) << "/r/dst is neither the old tree nor the new one";
      bool done = o.status == (over ? 204 : 201);
      // Landed and not done: only a move whose source did not all go.
      EXPECT_TRUE(done == landed || (move && landed && o.status == 207))
          << o.status << " " << o.body;
      auto source = part(after, "/l/src");
      if (!move || !landed) {
        EXPECT_EQ(source, part(before, "/l/src")) << "the source changed";
      } else if (done) {
        EXPECT_TRUE(source.empty()) << "a MOVE answered as done left its source";
      }
    };
  };
  for (bool move : {false, true}) {
    for (bool over : {false, true}) {
      std::string method = move ? "MOVE" : "COPY";
      out.push_back({method + " of a tree to another mount" + (over ? " over a tree" : ""),
                     [over](Fixture& f) {
                       f.make_mounts();
                       if (over) {
                         fs::create_directories(f.tmp.file("r/dst/old"));
                         write_file(f.tmp.file("r/dst/old/x"), "old x");
                         write_file(f.tmp.file("r/dst/a"), "old a");
                       }
                     },
                     [method](Fixture& f) {
                       return f.across(method, {{"Overwrite", "T"}});
                     },
                     across_check(move, over)});
    }
  }
  // The same moves on a file system that cannot rename (as across
  // devices): the handler copies, then deletes.
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    if (!out[i].name.starts_with("MOVE")) continue;
    auto copy = out[i];
    copy.name += " by copy and delete";
    copy.rename = false;
    out.push_back(std::move(copy));
  }
  return out;
}

const char* errno_name(int err) { return err == ENOSPC ? "ENOSPC" : err == EIO ? "EIO" : "EACCES"; }

class FaultInjection : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultInjection, EveryFailingCallLeavesTheTreeSound) {
  {
    const auto s = scenarios()[GetParam()];
    int total = 0;
    std::vector<std::string> names;
    {
      Fixture f(s.rename);
      s.setup(f);
      f.plan->count_only();
      auto o = s.act(f);
      total = f.plan->calls();
      names = f.plan->names();
      ASSERT_TRUE(ok_status(o.status)) << s.name << " fails without a fault: " << o.status;
      ASSERT_GT(total, 0) << s.name;
    }
    for (int n = 1; n <= total; ++n) {
      for (int err : {ENOSPC, EIO, EACCES}) {
        for (bool sticky : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << s.name << ": call " << n << " (" << names[n - 1] << ") fails with "
                       << errno_name(err) << (sticky ? " and every call after it" : ""));
          Fixture f(s.rename);
          s.setup(f);
          if (::testing::Test::HasFatalFailure()) return;
          auto before = tree_of(f.tmp.str());
          f.plan->arm(n, err, sticky);
          auto o = s.act(f);
          EXPECT_NE(o.status, 0);
          if (f.plan->fired() && ok_status(o.status) && o.body_failed)
            ADD_FAILURE() << "answered 2xx with a broken body";
          if (sticky && f.plan->fired()) {
            // A disk that stays broken: reads answer with an error, never
            // with a body cut short as if it were whole.
            for (const char* path : {"/mnt/f", "/mnt/src/big", "/mnt/dst/big"}) {
              auto r = f.req("GET", path);
              EXPECT_FALSE(ok_status(r.status) && !r.body_failed)
                  << "GET " << path << " answered " << r.status;
            }
            auto listing = f.req("PROPFIND", "/mnt/", {{"Depth", "1"}});
            EXPECT_FALSE(listing.status == 207 && !listing.body_failed &&
                         listing.body.find("HTTP/1.1 5") == std::string::npos &&
                         listing.body.find("HTTP/1.1 4") == std::string::npos)
                << "a listing of a broken disk answered as whole";
          }
          f.plan->count_only();
          s.check(f, o, before);
          EXPECT_EQ(debris_in(f.tmp.str()), std::vector<std::string>{}) << "staging debris left";
          if (::testing::Test::HasFailure()) return;  // one report per fault is enough
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, FaultInjection,
                         ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const auto& info) {
                           std::string name;
                           auto all = scenarios();
                           for (char c : all[info.param].name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                           }
                           return name;
                         });

// Reads that fail part-way: the answer to GET must break off, not end as
// if the file were shorter.
TEST(FaultInjectionGet, ReadsThatFailMidwayBreakTheBody) {
  int total = 0;
  {
    Fixture f;
    f.make_tree();
    f.plan->count_only();
    auto o = f.req("GET", "/mnt/src/big");
    ASSERT_EQ(o.status, 200);
    ASSERT_EQ(o.body, kBig);
    total = f.plan->calls();
  }
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE(::testing::Message() << "call " << n << " fails");
    Fixture f;
    f.make_tree();
    f.plan->arm(n, EIO);
    auto o = f.req("GET", "/mnt/src/big");
    if (o.status == 200 && !o.body_failed) {
      EXPECT_EQ(o.body, kBig) << "a short body passed as whole";
    }
    if (o.status != 200) {
      EXPECT_GE(o.status, 400);
    }
  }
}

}  // namespace
}  // namespace tarn::dav::testing

// What a request makes belongs to the owner of the folder it is made in:
// the daemon runs as root, and a file it makes in a user's folder must stay
// the user's to change and delete.
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tarn::dav::testing {
namespace {

namespace fs = std::filesystem;

// A folder on another file system than the temporary folder, so a MOVE
// into it has to copy.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/tarn-dav-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Owned {
  uid_t uid;
  gid_t gid;
  unsigned mode;
};

Owned owned(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u, 0};
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

TEST(Ownership, WhatARequestMakesBelongsToItsFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files for another user";
  TempDir tmp{"dav"};
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  // The user's folder, as /var/mobile is mobile's (uid 501) on the device.
  fs::create_directories(tmp.file("u"));
  ASSERT_EQ(::chown(tmp.file("u").c_str(), 501, 501), 0);
  ASSERT_EQ(::chown(shm.path().c_str(), 501, 501), 0);
  ASSERT_EQ(::symlink(shm.path().c_str(), tmp.file("shm").c_str()), 0);
  // Sources owned by root, with modes of their own.
  write_file(tmp.file("src.txt"), "s");
  ::chmod(tmp.file("src.txt").c_str(), 0600);
  write_file(tmp.file("exe"), "#!/bin/sh\n");
  ::chmod(tmp.file("exe").c_str(), 0700);
  for (const char* d : {"srcdir", "movedir"}) {
    fs::create_directories(tmp.file(d));
    ::chmod(tmp.file(d).c_str(), 0700);
    write_file(tmp.file(std::string(d) + "/inner.txt"), "i");
  }
  // A file of someone else's in the user's folder, which a PUT replaces.
  write_file(tmp.file("u/theirs.txt"), "t");
  ASSERT_EQ(::chown(tmp.file("u/theirs.txt").c_str(), 502, 503), 0);
  ::chmod(tmp.file("u/theirs.txt").c_str(), 0640);

  auto h = handler_at_mnt(
      std::make_shared<LocalFs>(tmp.str(), LocalFsOptions{.public_modes = true}));
  const std::string lockinfo =
      R"(<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>)";
  struct Request {
    const char* method;
    const char* target;
    HeaderList headers;
    std::string body;
    int status;
  };
  const Request requests[] = {
      {"PUT", "/mnt/u/new.txt", {}, "n", 201},
      {"PUT", "/mnt/u/part.txt", {{"Content-Range", "bytes 0-0/*"}}, "p", 201},
      {"MKCOL", "/mnt/u/dir", {}, "", 201},
      {"COPY", "/mnt/src.txt", {{"Destination", "/mnt/u/copy.txt"}}, "", 201},
      {"COPY", "/mnt/exe", {{"Destination", "/mnt/u/exe"}}, "", 201},
      {"COPY", "/mnt/srcdir", {{"Destination", "/mnt/u/cdir"}}, "", 201},
      {"MOVE", "/mnt/movedir", {{"Destination", "/mnt/shm/moved"}}, "", 201},
      {"LOCK", "/mnt/u/locked", {}, lockinfo, 201},
      {"PUT", "/mnt/u/theirs.txt", {}, "replaced", 204},
      {"PUT", "/mnt/roots.txt", {}, "r", 201},
  };
  for (const auto& r : requests) {
    EXPECT_EQ(call(*h, r.method, r.target, r.headers, r.body).status, r.status)
        << r.method << " " << r.target;
  }
  struct Expect {
    std::string path;
    Owned want;
  };
  const Expect expects[] = {
      {"u/new.txt", {501, 501, 0644}},
      {"u/part.txt", {501, 501, 0644}},
      {"u/dir", {501, 501, 0755}},
      {"u/copy.txt", {501, 501, 0644}},
      {"u/exe", {501, 501, 0755}},
      {"u/cdir", {501, 501, 0755}},
      {"u/cdir/inner.txt", {501, 501, 0644}},
      {"shm/moved", {501, 501, 0755}},
      {"shm/moved/inner.txt", {501, 501, 0644}},
      {"u/locked", {501, 501, 0644}},
      // A replaced file keeps its owner and mode.
      {"u/theirs.txt", {502, 503, 0640}},
      // The folder's owner, not a fixed one.
      {"roots.txt", {0, 0, 0644}},
  };
  for (const auto& e : expects) {
    auto got = owned(tmp.file(e.path));
    EXPECT_EQ(got.uid, e.want.uid) << e.path;
    EXPECT_EQ(got.gid, e.want.gid) << e.path;
    EXPECT_EQ(got.mode, e.want.mode) << e.path;
  }
  EXPECT_FALSE(exists(tmp.file("movedir")));
  EXPECT_EQ(read_file(tmp.file("u/theirs.txt")), "replaced");
}

}  // namespace
}  // namespace tarn::dav::testing

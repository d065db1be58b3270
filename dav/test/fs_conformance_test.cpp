// One suite for every file system the handler can serve: what the handler
// relies on, including which failure each misuse gives.
#include "mem_fs.hpp"
#include "support.hpp"

#include "tarn/dav/local_fs.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarn::dav::testing {
namespace {

// One file system to put through the suite. make receives the test's temporary directory, which an
// implementation in memory is free to ignore.
struct Impl {
  std::string name;
  std::function<std::shared_ptr<FileSystem>(const std::string& dir)> make;
};

// Each test gets a new directory and a new file system. tmp is declared before fs, so fs is
// destroyed first and its directory outlives it.
class FsConformance : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override { fs = GetParam().make(tmp.str()); }
  TempDir tmp{"dav"};
  std::shared_ptr<FileSystem> fs;
};

// Dereferences without a check, so it is only for literals that are known to be valid paths.
DavPath P(std::string_view text) { return *DavPath::from_text(text); }

// Writes the data in one piece and returns the first failure of open, write or commit. Path and
// data are taken by value so that they live in the coroutine frame across the awaits.
Task<FsResult<void>> put(FileSystem& fs, DavPath path, std::string data, bool staged = true) {
  OpenOptions o;
  o.write = o.create = o.truncate = true;
  o.staged = staged;
  auto f = co_await fs.open(path, o);
  if (!f) co_return std::move(f).error();
  auto w = co_await (*f)->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  if (!w) co_return w;
  auto done = co_await (*f)->commit();
  co_return done;
}

Task<FsResult<std::string>> get(FileSystem& fs, DavPath path) {
  OpenOptions o;
  o.read = true;
  auto f = co_await fs.open(path, o);
  if (!f) co_return std::move(f).error();
  std::string out;
  std::uint8_t buf[7];  // small, to exercise many reads
  // A read of 0 is the end of the file. The 11 bytes of "hello world" need at least two reads that
  // bring data, then the one that brings none.
  for (;;) {
    auto n = co_await (*f)->read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return out;
}

// Returns the names sorted, so that tests do not depend on listing order. A listing that cannot be
// opened gives an empty vector.
Task<std::vector<std::string>> names(FileSystem& fs, DavPath path) {
  std::vector<std::string> out;
  auto d = co_await fs.read_dir(path, ListOptions{});
  if (!d) co_return out;
  for (;;) {
    auto e = co_await (*d)->next();
    // An error and the empty optional that marks the end both stop the loop, so a failure midway
    // shows up as missing names.
    if (!e || !*e) break;
    out.push_back((*e)->name);
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

TEST_P(FsConformance, FilesAreWrittenReadAndDescribed) {
  // The closure lives until run_task returns, which keeps the reference captures valid. Checks
  // inside are EXPECT, because ASSERT expands to a plain return and a coroutine cannot contain
  // one.
  run_task([&]() -> Task<void> {
    EXPECT_TRUE((co_await put(*fs, P("/a.txt"), "hello world")).ok());
    auto back = co_await get(*fs, P("/a.txt"));
    EXPECT_EQ(*back, "hello world");
    auto m = co_await fs->metadata(P("/a.txt"));
    EXPECT_FALSE(m->is_dir);
    EXPECT_EQ(m->length, 11u);
    auto before = etag_of(*m);
    EXPECT_TRUE((co_await put(*fs, P("/a.txt"), "hello there, world")).ok());
    auto m2 = co_await fs->metadata(P("/a.txt"));
    // The texts are 18 and 11 bytes long, so a tag built from length and time can differ even if
    // both writes fall into the same clock tick.
    EXPECT_NE(etag_of(*m2), before);
    EXPECT_EQ(*(co_await get(*fs, P("/a.txt"))), "hello there, world");
  }());
}

TEST_P(FsConformance, StagedWritesAppearOnlyOnCommit) {
  run_task([&]() -> Task<void> {
    EXPECT_TRUE((co_await put(*fs, P("/keep.txt"), "old")).ok());
    {
      OpenOptions o;
      o.write = o.create = o.truncate = o.staged = true;
      auto f = co_await fs->open(P("/keep.txt"), o);
      std::string data = "new content";
      EXPECT_TRUE(
          (co_await (*f)->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}))
              .ok());
      EXPECT_EQ(*(co_await get(*fs, P("/keep.txt"))), "old");
      // Dropped without commit: an aborted upload.
    }
    EXPECT_EQ(*(co_await get(*fs, P("/keep.txt"))), "old");
    {
      OpenOptions o;
      o.write = o.create = o.truncate = o.staged = true;
      auto f = co_await fs->open(P("/fresh.txt"), o);
      EXPECT_EQ((co_await fs->metadata(P("/fresh.txt"))).error().code(), FsErrc::NotFound);
    }
    EXPECT_EQ((co_await fs->metadata(P("/fresh.txt"))).error().code(), FsErrc::NotFound);
    auto listed = co_await names(*fs, P("/"));
    EXPECT_EQ(listed, std::vector<std::string>{"keep.txt"});
  }());
}

TEST_P(FsConformance, FailuresHaveTheirKinds) {
  run_task([&]() -> Task<void> {
    EXPECT_TRUE((co_await fs->create_dir(P("/d"))).ok());
    EXPECT_TRUE((co_await put(*fs, P("/d/f"), "x")).ok());
    OpenOptions ro;
    ro.read = true;
    auto missing = co_await fs->open(P("/nope"), ro);
    EXPECT_EQ(missing.error().code(), FsErrc::NotFound);
    // Turns a success into FsErrc{}, so that error() is not called on a result that holds none.
    auto kind = [](const FsResult<void>& r) { return r.ok() ? FsErrc{} : r.error().code(); };
    auto r1 = co_await fs->create_dir(P("/d"));
    EXPECT_EQ(kind(r1), FsErrc::Exists);
    auto r2 = co_await fs->create_dir(P("/x/y"));
    // A missing parent is Conflict for create_dir, but NotFound when a file is opened for writing,
    // as the last check here shows. The handler depends on that difference.
    EXPECT_EQ(kind(r2), FsErrc::Conflict);
    auto r3 = co_await fs->remove_dir(P("/d"));
    // The folder still holds f, and remove_dir must not delete members.
    EXPECT_EQ(kind(r3), FsErrc::Conflict);
    auto r4 = co_await fs->remove_file(P("/nope"));
    EXPECT_EQ(kind(r4), FsErrc::NotFound);
    auto r5 = co_await put(*fs, P("/x/y"), "z");
    EXPECT_EQ(kind(r5), FsErrc::NotFound);
  }());
}

TEST_P(FsConformance, ListingsRenamesAndCopies) {
  run_task([&]() -> Task<void> {
    EXPECT_TRUE((co_await fs->create_dir(P("/src"))).ok());
    EXPECT_TRUE((co_await fs->create_dir(P("/src/inner"))).ok());
    EXPECT_TRUE((co_await put(*fs, P("/src/a"), "A")).ok());
    EXPECT_TRUE((co_await put(*fs, P("/src/inner/b"), "B")).ok());
    auto listed = co_await names(*fs, P("/src"));
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "inner"}));

    EXPECT_TRUE((co_await fs->rename(P("/src"), P("/dst"))).ok());
    EXPECT_EQ(*(co_await get(*fs, P("/dst/inner/b"))), "B");
    EXPECT_FALSE((co_await fs->metadata(P("/src"))).ok());

    EXPECT_TRUE((co_await put(*fs, P("/other"), "O")).ok());
    // Renaming onto an existing file replaces it: /dst/a held "A" and now reads "O".
    EXPECT_TRUE((co_await fs->rename(P("/other"), P("/dst/a"))).ok());
    EXPECT_EQ(*(co_await get(*fs, P("/dst/a"))), "O");

    EXPECT_TRUE((co_await fs->copy(P("/dst/a"), P("/copy"))).ok());
    EXPECT_EQ(*(co_await get(*fs, P("/copy"))), "O");
    EXPECT_TRUE((co_await fs->copy(P("/dst"), P("/dcopy"))).ok());
    auto dm = co_await fs->metadata(P("/dcopy"));
    EXPECT_TRUE(dm->is_dir);
    auto copied = co_await names(*fs, P("/dcopy"));
    EXPECT_TRUE(copied.empty());  // members are the caller's walk
  }());
}

TEST_P(FsConformance, DeadPropertiesChangeAtomicallyAndTravel) {
  run_task([&]() -> Task<void> {
    // Property support is optional, so a file system without it ends the test here.
    if (!co_await fs->have_props(P("/"))) co_return;
    EXPECT_TRUE((co_await put(*fs, P("/p"), "x")).ok());
    PropName color{"urn:x", "color"}, size{"urn:y", "size"};
    std::vector<PropChange> set{{color, "<v xmlns=\"urn:z\">blue</v>"}, {size, "10"}};
    EXPECT_TRUE((co_await fs->patch_props(P("/p"), set)).ok());
    EXPECT_EQ(*(co_await fs->get_prop(P("/p"), color)), "<v xmlns=\"urn:z\">blue</v>");
    // A change without a value removes the property.
    std::vector<PropChange> remove{{size, std::nullopt}};
    EXPECT_TRUE((co_await fs->patch_props(P("/p"), remove)).ok());
    EXPECT_EQ((co_await fs->get_prop(P("/p"), size)).error().code(), FsErrc::NotFound);
    auto all = co_await fs->get_props(P("/p"), true);
    EXPECT_EQ(all->size(), 1u);
    // EXPECT does not stop the test, so the index is guarded against an empty result.
    if (all->size() == 1) {
      EXPECT_EQ((*all)[0].name, color);
    }

    EXPECT_TRUE((co_await fs->rename(P("/p"), P("/q"))).ok());
    EXPECT_TRUE((co_await fs->get_prop(P("/q"), color)).ok());
    EXPECT_TRUE((co_await fs->copy(P("/q"), P("/r"))).ok());
    EXPECT_TRUE((co_await fs->get_prop(P("/r"), color)).ok());
    // Replacing the content keeps the properties.
    EXPECT_TRUE((co_await put(*fs, P("/r"), "new")).ok());
    EXPECT_TRUE((co_await fs->get_prop(P("/r"), color)).ok());
  }());
}

TEST_P(FsConformance, ModificationTimeCanBeSet) {
  run_task([&]() -> Task<void> {
    EXPECT_TRUE((co_await put(*fs, P("/t"), "x")).ok());
    // A whole second, which file systems with coarse timestamps can also store exactly.
    auto when = std::chrono::system_clock::from_time_t(1000000000);
    auto r = co_await fs->set_modified(P("/t"), when);
    // Declining to set times is allowed, but any other failure is not.
    if (!r && r.error().code() == FsErrc::NotImplemented) co_return;
    EXPECT_TRUE(r.ok());
    EXPECT_EQ((co_await fs->metadata(P("/t")))->modified, when);
  }());
}

INSTANTIATE_TEST_SUITE_P(
    All, FsConformance,
    ::testing::Values(Impl{"LocalFs",
                           [](const std::string& dir) { return std::make_shared<LocalFs>(dir); }},
                      Impl{"MemFs", [](const std::string&) { return std::make_shared<MemFs>(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::dav::testing

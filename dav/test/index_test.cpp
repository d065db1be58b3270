// The HTML index: order, sizes, dates, breadcrumbs, escaping, the actions
// it offers and the memory it may hold to sort.
#include "index.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

namespace tarn::dav::testing {
namespace {

TEST(NaturalOrder, CaseIgnoredAndNumbersByValue) {
  // In the order a person expects; every pair must compare that way.
  const std::vector<std::string> expected = {
      "",
      "2.txt",
      "10.txt",
      "100 done",
      "a",
      "A1",
      "a2",
      "a10",
      "Apple",
      "apple",
      "apple pie",
      "apples",
      "Banana",
      "file",
      "file 2",
      "file1",
      "file2",
      "file02",  // the same number with more zeros goes after
      "file10",
      "File10a",
      "file10b",
      "IMG_0999.JPG",
      "IMG_1000.JPG",
      "img_1001.jpg",
      "x99999999999999999999999",  // beyond 64 bits: compared by length
      "x100000000000000000000000",
      "zebra",
      "\xc3\x89"
      "crit",  // "Écrit" and "écrit" together
      "\xc3\xa9"
      "crit",
      "\xce\x91"
      "\xce\xb2",  // "Αβ" then "αγ": Greek case folded
      "\xce\xb1"
      "\xce\xb3",
      "\xd0\xaf"
      "1",  // "Я1" and "я2" by the number
      "\xd1\x8f"
      "2",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FALSE(natural_less(expected[i], expected[i])) << expected[i];
    for (std::size_t j = i + 1; j < expected.size(); ++j) {
      EXPECT_TRUE(natural_less(expected[i], expected[j])) << expected[i] << " < " << expected[j];
      EXPECT_FALSE(natural_less(expected[j], expected[i])) << expected[j] << " < " << expected[i];
    }
  }
  // A byte that starts no UTF-8 sequence is still ordered, never skipped.
  EXPECT_TRUE(natural_less("a\xff",
                           "a\xff"
                           "b"));
  EXPECT_FALSE(natural_less("a\xff", "a\xff"));
}

TEST(HumanSize, OneDecimalBelowTenUnitsOf1024) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10188, "9.9 KB"},
      {10240 - 1, "10 KB"},
      {1024 * 1023, "1023 KB"},
      {1024 * 1024 - 1, "1.0 MB"},  // never "1024 KB"
      {5ull << 30, "5.0 GB"},
      {(1ull << 40) * 3 / 2, "1.5 TB"},
      {~0ull, "16 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(1234567), "1,234,567");
  EXPECT_EQ(grouped(~0ull), "18,446,744,073,709,551,615");
}

// A folder whose listing comes in exactly the order given.
class ListingFs final : public FileSystem {
 public:
  explicit ListingFs(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  Task<FsResult<std::unique_ptr<File>>> open(const DavPath&, const OpenOptions&) override {
    co_return FsErrc::NotFound;
  }
  Task<FsResult<std::unique_ptr<DirStream>>> read_dir(const DavPath&, const ListOptions&) override {
    co_return vector_dir_stream(entries_);
  }
  Task<FsResult<Metadata>> metadata(const DavPath&) override {
    Metadata m;
    m.is_dir = true;
    co_return m;
  }

 private:
  std::vector<DirEntry> entries_;
};

DirEntry entry(std::string name, bool dir, std::uint64_t length = 0,
               std::int64_t unix_seconds = 0) {
  DirEntry e;
  e.name = std::move(name);
  e.meta.is_dir = dir;
  e.meta.length = length;
  e.meta.modified = SystemTime(std::chrono::seconds(unix_seconds));
  return e;
}

// The names of the page's rows, in order, as the browser shows them.
std::vector<std::string> row_names(const std::string& page) {
  std::vector<std::string> out;
  std::regex row(
      R"re(<tr(?: class="(?:d|up)")?><td class="n"><a href="[^"]*"(?: title="[^"]*")?>([^<]*)</a>)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

struct IndexPage : ::testing::Test {
  std::shared_ptr<DavHandler> handler(std::vector<DirEntry> entries,
                                      std::function<void(HandlerConfig&)> tune = {}) {
    HandlerConfig c;
    c.fs = std::make_shared<ListingFs>(std::move(entries));
    c.prefix = "/Files";
    if (tune) tune(c);
    return make_dav_handler(std::move(c));
  }
};

TEST_F(IndexPage, FoldersFirstThenFilesInNaturalOrderWhateverTheListingSays) {
  std::vector<DirEntry> entries = {
      entry("file10.txt", false), entry("Zeta", true),       entry("file2.txt", false),
      entry("alpha", true),       entry("File1.txt", false), entry("beta 10", true),
      entry("beta 9", true),      entry(".hidden", false),   entry("_under", false),
  };
  std::mt19937 shuffle(4918);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(entries.begin(), entries.end(), shuffle);
    auto page = call(*handler(entries), "GET", "/Files/sub/").body;
    EXPECT_EQ(row_names(page),
              (std::vector<std::string>{"../", "alpha/", "beta 9/", "beta 10/", "Zeta/", ".hidden",
                                        "_under", "File1.txt", "file2.txt", "file10.txt"}))
        << page;
  }
}

TEST_F(IndexPage, SizesDatesBreadcrumbsAndEscaping) {
  auto h = handler({entry("big.bin", false, 5ull << 30, 1714572180),  // 2024-05-01 14:03 UTC
                    entry("one", false, 1, 0), entry("<b>&\"x\".txt", false, 1536, 0),
                    entry("Sub Folder", true, 4096, 0)});
  auto reply = call(*h, "GET", "/Files/a%20b/c/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  const auto& page = reply.body;
  // Sizes people read, the exact figure on hover and for sorting; folders
  // have none.
  EXPECT_NE(
      page.find(R"(<td class="s" data-b="5368709120" title="5,368,709,120 bytes">5.0 GB</td>)"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find(R"(<td class="s" data-b="1" title="1 byte">1 byte</td>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<td class="s" data-b="1536" title="1,536 bytes">1.5 KB</td>)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(Sub Folder/</a></td><td class="s"></td>)"), std::string::npos);
  // The instant for the script, minutes in UTC for a page without one.
  EXPECT_NE(page.find(R"(<time datetime="2024-05-01T14:03:00Z">2024-05-01 14:03</time>)"),
            std::string::npos);
  EXPECT_NE(page.find("(UTC)"), std::string::npos);
  // Breadcrumbs from "/" down; the folder itself is no link.
  EXPECT_NE(page.find(
                R"(<h1><a href="/">/</a><a href="/Files/">Files</a><span class="sep">/</span>)"
                R"(<a href="/Files/a%20b/">a b</a><span class="sep">/</span><span>c</span></h1>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(R"(<tr class="up"><td class="n"><a href="/Files/a%20b/">../</a>)"),
            std::string::npos);
  EXPECT_NE(page.find("<title>c</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(data-base="/Files/a%20b/c/")"), std::string::npos);
  // Names are text, never markup, in the link and in its target.
  EXPECT_EQ(page.find("<b>&"), std::string::npos);
  // The whole name on hover too, for a window that cuts it.
  EXPECT_NE(
      page.find(
          R"(<a href="/Files/a%20b/c/%3Cb%3E%26%22x%22.txt" title="&lt;b&gt;&amp;&quot;x&quot;.txt">)"
          R"(&lt;b&gt;&amp;&quot;x&quot;.txt</a>)"),
      std::string::npos)
      << page;
  // Self-contained: nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</script></body></html>\n"));
}

TEST_F(IndexPage, ActionsOnlyWhereTheTreeCanChange) {
  auto with = call(*handler({entry("a", false)}), "GET", "/Files/").body;
  auto without = call(*handler({entry("a", false)},
                               [](HandlerConfig& c) { c.index_actions = false; }),
                      "GET", "/Files/")
                     .body;
  for (std::string_view piece : {"id=\"tools\" hidden", "type=\"file\"", "'MKCOL'", "'MOVE'",
                                 "'DELETE'", "'PUT'", "addEventListener('drop'"}) {
    EXPECT_NE(with.find(piece), std::string::npos) << piece;
    EXPECT_EQ(without.find(piece), std::string::npos) << piece;
  }
  // Both show local dates.
  EXPECT_NE(with.find("getElementsByTagName('time')"), std::string::npos);
  EXPECT_NE(without.find("getElementsByTagName('time')"), std::string::npos);
  // The root of a mount has no way up.
  EXPECT_EQ(with.find("class=\"up\""), std::string::npos);
}

TEST_F(IndexPage, AListingBeyondTheSortLimitIsSentWholeInTheFileSystemsOrder) {
  std::vector<DirEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(entry("f" + std::to_string(39 - i), false));
  auto page_with = [&](std::size_t limit) {
    return call(*handler(entries, [&](HandlerConfig& c) { c.index_sort_limit = limit; }), "GET",
                "/Files/")
        .body;
  };
  // What 40 short names cost, found as the least limit that sorts them:
  // one byte less must not.
  std::size_t low = 0, high = 1 << 20;
  ASSERT_EQ(page_with(high).find("too many entries"), std::string::npos);
  while (low + 1 < high) {
    std::size_t mid = (low + high) / 2;
    (page_with(mid).find("too many entries") == std::string::npos ? high : low) = mid;
  }
  std::size_t fits = high;
  auto sorted = page_with(fits);
  auto unsorted = page_with(fits - 1);
  EXPECT_NE(unsorted.find("too many entries to sort"), std::string::npos);
  auto names = row_names(unsorted);
  ASSERT_EQ(names.size(), 40u) << unsorted;
  EXPECT_EQ(names.front(), "f39");
  EXPECT_EQ(names.back(), "f0");
  auto in_order = row_names(sorted);
  ASSERT_EQ(in_order.size(), 40u);
  EXPECT_EQ(in_order.front(), "f0");
  EXPECT_EQ(in_order[2], "f2");
  EXPECT_EQ(in_order.back(), "f39");
}

TEST_F(IndexPage, TheSharedBudgetBoundsAllPagesTogetherAndIsGivenBack) {
  std::vector<DirEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(entry("name " + std::to_string(i), false));
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  auto h = handler(entries, [&](HandlerConfig& c) { c.index_budget = budget; });
  // Someone else holds all but a little: this page goes unsorted, and
  // takes nothing it keeps.
  ASSERT_TRUE(budget->take(budget->limit() - 100));
  auto crowded = call(*h, "GET", "/Files/").body;
  EXPECT_NE(crowded.find("too many entries"), std::string::npos);
  EXPECT_EQ(row_names(crowded).size(), 30u);
  EXPECT_EQ(budget->held(), budget->limit() - 100);
  budget->give(budget->limit() - 100);
  // With room, sorted; everything is given back once the page is sent.
  auto roomy = call(*h, "GET", "/Files/").body;
  EXPECT_EQ(roomy.find("too many entries"), std::string::npos);
  EXPECT_EQ(row_names(roomy).front(), "name 0");
  EXPECT_EQ(row_names(roomy).back(), "name 29");
  EXPECT_EQ(budget->held(), 0u);
}

TEST(MemoryBudgetTest, TakesUpToTheLimitAndNoFurther) {
  MemoryBudget b(100);
  EXPECT_TRUE(b.take(60));
  EXPECT_FALSE(b.take(41));
  EXPECT_TRUE(b.take(40));
  EXPECT_FALSE(b.take(1));
  EXPECT_EQ(b.held(), 100u);
  b.give(100);
  EXPECT_FALSE(b.take(101));
  EXPECT_TRUE(b.take(100));
}

}  // namespace
}  // namespace tarn::dav::testing

#include "index.hpp"

#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace tarn::dav {

namespace {

// The lower-case form of the letters that have one in the scripts people
// name files in most: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic.
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // 0xD7, the multiplication sign, sits among the capitals and has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // This capital's lower-case form lies back in Latin-1, so neither parity rule below fits it.
    if (c == 0x178) return 0xFF;
    // Pairs of upper and lower case, upper first; the runs differ in
    // whether the upper-case letter is even or odd.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These letters are not the upper half of a pair. Without the exclusion 0x138, even and
    // outside the odd runs, would fold to 0x139, a different letter.
    bool paired = c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F;
    // A capital is even in most of the block and odd in the two runs: 0x100 folds to 0x101, and
    // 0x141 to 0x142. The lower-case half fails the test and is returned as it is.
    if (paired && (c % 2 == 1) == odd_upper) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This row of Cyrillic capitals lies before the basic alphabet but its small letters lie after
  // it, hence the larger step: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next code point of `s` at `i`; a byte that starts no valid sequence
// stands for itself.
char32_t next_char(std::string_view s, std::size_t& i) {
  // Needs i below s.size(). The start is kept so that an invalid sequence moves i on by exactly
  // one byte, whatever the decoder did to it, and the caller's loop still advances.
  std::size_t at = i;
  if (auto c = next_code_point(s, i)) return *c;
  i = at + 1;
  return static_cast<unsigned char>(s[at]);
}

// "2024-05-01 14:03", in UTC: what the page shows until its script puts
// the viewer's own time in.
std::string utc_minutes(SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills a local record, so listings on several threads do not share the static one
  // gmtime uses.
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// What the page needs of one entry, and no more: a sorted listing is held
// whole.
struct Row {
  std::string name;
  std::uint64_t length;
  SystemTime modified;
  bool dir;
};

// What one held row costs: the record, room for the vector to grow into,
// and the name's own allocation.
std::size_t cost_of(const Row& row) { return 2 * sizeof(Row) + row.name.capacity(); }

constexpr std::string_view kStyle = R"CSS(
:root{color-scheme:light dark;font:15px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif}
body{margin:0 auto;max-width:72em;padding:0 1em 3em}
header{position:sticky;top:0;background:Canvas;padding:.6em 0 .4em;border-bottom:1px solid #8885;z-index:1}
h1{font-size:1.3em;margin:0;font-weight:500;overflow-wrap:anywhere}
h1 a{text-decoration:none}
h1 .sep{color:#888;padding:0 .15em}
#tools{margin-top:.4em;display:flex;gap:.5em;align-items:center;flex-wrap:wrap}
#tools[hidden]{display:none}
button,.button{font:inherit;font-size:.9em;padding:.15em .7em;border:1px solid #8888;border-radius:4px;background:ButtonFace;color:ButtonText;cursor:pointer}
.button input{display:none}
#msg{color:#2a7a2a}
#msg.bad{color:#c22}
.note{color:#a60}
table{width:100%;border-collapse:collapse;table-layout:fixed;margin-top:.3em}
th{text-align:left;font-weight:600;font-size:.9em;color:#666;border-bottom:1px solid #8886}
th,td{padding:.3em .5em;vertical-align:top}
td.n{overflow-wrap:anywhere}
th.s,td.s{width:6.5em;text-align:right;white-space:nowrap}
th.m,td.m{width:10em;white-space:nowrap}
th.a{width:0;padding:0}
.js th.a{width:10em}
td.a{white-space:nowrap;text-align:right;padding:.15em .5em 0 0}
td.a button{font-size:.8em;padding:.05em .6em;line-height:1.3}
tr.d td.n a{font-weight:600}
tbody tr:hover,tbody tr.on{background:#8881}
a{color:LinkText}
.over::after{content:"Drop to upload here";position:fixed;inset:.5em;border:3px dashed #48f;border-radius:8px;background:#48f2;display:flex;align-items:center;justify-content:center;font-size:1.6em;color:#24a;pointer-events:none}
th button.sort{font:inherit;color:inherit;background:none;border:0;padding:0;border-radius:0;text-align:inherit}
th[aria-sort=ascending] button.sort::after{content:" \25B2";font-size:.75em}
th[aria-sort=descending] button.sort::after{content:" \25BC";font-size:.75em}
@media (max-width:40em){
body{padding:0 .4em 3em}
th,td{padding:.3em .3em}
th.s,td.s{width:4.6em;font-size:.85em}
th.m,td.m{width:6.8em;font-size:.85em;white-space:normal}
.js th.a{width:0}
tbody tr{position:relative}
td.a{position:absolute;right:0;top:0;bottom:0;background:Canvas;padding:.2em .3em 0}
}
)CSS";

// Runs with every page: a click on a column's heading sorts by it (again:
// the other way), folders first as the page came; names in the viewer's
// collation with numbers by their value, sizes and dates largest and
// newest first.
constexpr std::string_view kSortScript = R"JS(
(() => {
  const body = document.querySelector('tbody');
  if (!body) return;
  const coll = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});
  const name = tr => tr.cells[0].textContent.replace(/\/$/, '');
  const key = {
    n: name,
    s: tr => Number(tr.cells[1].dataset.b || -1),
    m: tr => { const t = tr.cells[2].querySelector('time'); return t ? Date.parse(t.dateTime) || 0 : 0; },
  };
  let by = 'n', down = false;
  const heads = [...document.querySelectorAll('thead th')].filter(th => key[th.className]);
  const sort = col => {
    down = by === col ? !down : col !== 'n';
    by = col;
    const rows = [...body.querySelectorAll('tr:not(.up)')];
    rows.sort((a, b) => {
      const da = a.classList.contains('d'), db = b.classList.contains('d');
      if (da !== db) return da ? -1 : 1;
      const ka = key[col](a), kb = key[col](b);
      const c = col === 'n' ? coll.compare(ka, kb) : ka - kb;
      // Ties (folders have no size) keep the names' order either way.
      if (c === 0) return coll.compare(name(a), name(b));
      return down ? -c : c;
    });
    for (const r of rows) body.appendChild(r);
    for (const th of heads) th.setAttribute('aria-sort', th.className === by ? (down ? 'descending' : 'ascending') : 'none');
  };
  for (const th of heads) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'sort';
    b.title = 'Sort by ' + th.textContent.replace(/ \(UTC\)$/, '').toLowerCase();
    while (th.firstChild) b.appendChild(th.firstChild);
    th.appendChild(b);
    b.addEventListener('click', () => sort(th.className));
  }
  heads[0].setAttribute('aria-sort', 'ascending');
})();
)JS";

// Runs with every page: dates in the viewer's own time.
constexpr std::string_view kDateScript = R"JS(
(() => {
  const pad = n => String(n).padStart(2, '0');
  for (const t of document.getElementsByTagName('time')) {
    const x = new Date(t.dateTime);
    if (isNaN(x)) continue;
    t.textContent = x.getFullYear() + '-' + pad(x.getMonth() + 1) + '-' + pad(x.getDate()) +
        ' ' + pad(x.getHours()) + ':' + pad(x.getMinutes());
  }
  const zone = document.getElementById('zone');
  if (zone) zone.remove();
})();
)JS";

// Upload (button and drag-and-drop, folders included), new folder, rename
// and delete, each the request a WebDAV client would send.
constexpr std::string_view kActionScript = R"JS(
(() => {
  const doc = document, base = doc.body.dataset.base;
  doc.documentElement.classList.add('js');
  const tools = doc.getElementById('tools'), msg = doc.getElementById('msg');
  tools.hidden = false;
  const say = (text, bad) => { msg.textContent = text; msg.className = bad ? 'bad' : ''; };
  const later = sessionStorage.getItem('tarn-msg');
  if (later) { sessionStorage.removeItem('tarn-msg'); say(later); }
  const done = text => { sessionStorage.setItem('tarn-msg', text); location.reload(); };
  const enc = name => encodeURIComponent(name);
  const send = (method, url, headers, body, progress) => new Promise(resolve => {
    const x = new XMLHttpRequest();
    x.open(method, url);
    for (const k in headers) x.setRequestHeader(k, headers[k]);
    if (progress) x.upload.onprogress = e => { if (e.lengthComputable) progress(e.loaded / e.total); };
    x.onload = () => resolve(x);
    x.onerror = () => resolve({status: 0, responseText: 'the connection failed'});
    x.send(body);
  });
  const ok = x => x.status >= 200 && x.status < 300;
  const why = x => (x.responseText || '').trim() || (x.status + ' ' + x.statusText);
  const rows = [...doc.querySelectorAll('tbody tr:not(.up)')];
  const listed = new Set(rows.map(tr => tr.querySelector('a').textContent.replace(/\/$/, '')));
  const bad = name => !name || name === '.' || name === '..' || name.includes('/');

  // jobs: [url, file] for a file, [url, null] for a folder to make first.
  async function upload(jobs) {
    const top = new Set(jobs.map(j => decodeURIComponent(j[0].slice(base.length).split('/')[0])));
    const clash = [...top].filter(n => listed.has(n));
    if (clash.length && !confirm('Replace ' + clash.map(n => '"' + n + '"').join(', ') + '?')) return;
    let files = 0;
    for (const [url, file] of jobs) {
      const name = decodeURIComponent(url.slice(base.length));
      if (!file) {
        const x = await send('MKCOL', url, {});
        if (!ok(x) && x.status !== 405) return say(name + ': ' + why(x), true);
        continue;
      }
      const x = await send('PUT', url, {}, file, p => say('Uploading ' + name + ': ' + Math.floor(p * 100) + ' %'));
      if (!ok(x)) return say(name + ': ' + why(x), true);
      ++files;
    }
    done(files === 1 ? 'Uploaded 1 file' : 'Uploaded ' + files + ' files');
  }
  async function walk(entry, url, jobs) {
    if (entry.isFile) {
      jobs.push([url + enc(entry.name), await new Promise((ok, no) => entry.file(ok, no))]);
      return;
    }
    const here = url + enc(entry.name) + '/';
    jobs.push([here, null]);
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((ok, no) => reader.readEntries(ok, no));
      if (!batch.length) break;
      for (const e of batch) await walk(e, here, jobs);
    }
  }
  doc.getElementById('pick').addEventListener('change', e => {
    upload([...e.target.files].map(f => [base + enc(f.name), f]));
    e.target.value = '';
  });
  const hasFiles = e => [...e.dataTransfer.types].includes('Files');
  addEventListener('dragover', e => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    doc.body.classList.add('over');
  });
  addEventListener('dragleave', e => { if (!e.relatedTarget) doc.body.classList.remove('over'); });
  addEventListener('drop', async e => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    doc.body.classList.remove('over');
    const entries = [...e.dataTransfer.items].map(i => i.webkitGetAsEntry && i.webkitGetAsEntry());
    const jobs = [];
    if (entries.length && entries.every(x => x)) {
      try {
        for (const x of entries) await walk(x, base, jobs);
      } catch (err) {
        return say('could not read what was dropped: ' + err, true);
      }
    } else {
      for (const f of e.dataTransfer.files) jobs.push([base + enc(f.name), f]);
    }
    upload(jobs);
  });
  const mkdir = doc.getElementById('mkdir');
  if (mkdir) mkdir.addEventListener('click', async () => {
    const name = prompt('Name of the new folder');
    if (name === null) return;
    if (bad(name)) return say('"' + name + '" cannot be a name', true);
    const x = await send('MKCOL', base + enc(name) + '/', {});
    if (ok(x)) return done('Made folder ' + name);
    say(x.status === 405 ? '"' + name + '" exists already' : name + ': ' + why(x), true);
  });

  // The row under the pointer, or with the focus, or clicked, carries the
  // buttons: one set for the page, however many rows.
  const cell = doc.createElement('td');
  cell.className = 'a';
  cell.innerHTML = ('nomoves' in doc.body.dataset ? '' : '<button type="button" data-op="rename">Rename</button> ') +
      '<button type="button" data-op="delete">Delete</button>';
  let current = null;
  const pick = tr => {
    if (!tr || tr === current || tr.classList.contains('up') || !tr.parentNode.matches('tbody')) return;
    if (current) current.classList.remove('on');
    current = tr;
    tr.classList.add('on');
    tr.appendChild(cell);
  };
  const body = doc.querySelector('tbody');
  body.addEventListener('mouseover', e => pick(e.target.closest('tr')));
  body.addEventListener('focusin', e => pick(e.target.closest('tr')));
  body.addEventListener('click', e => { if (!e.target.closest('a, button')) pick(e.target.closest('tr')); });
  cell.addEventListener('click', async e => {
    const op = e.target.dataset && e.target.dataset.op;
    if (!op || !current) return;
    const a = current.querySelector('a'), href = a.getAttribute('href');
    const dir = current.classList.contains('d'), name = a.textContent.replace(/\/$/, '');
    if (op === 'delete') {
      if (!confirm('Delete "' + name + '"' + (dir ? ' and everything in it' : '') + '?')) return;
      const x = await send('DELETE', href, {});
      return ok(x) ? done('Deleted ' + name) : say(name + ': ' + why(x), true);
    }
    const to = prompt('Rename "' + name + '" to', name);
    if (to === null || to === name) return;
    if (bad(to)) return say('"' + to + '" cannot be a name', true);
    const dest = new URL(base + enc(to) + (dir ? '/' : ''), location.href).href;
    const x = await send('MOVE', href, {Destination: dest, Overwrite: 'F'});
    if (ok(x)) return done('Renamed ' + name + ' to ' + to);
    say(x.status === 412 ? '"' + to + '" exists already' : name + ': ' + why(x), true);
  });
})();
)JS";

class IndexBody final : public http::Body {
 public:
  IndexBody(std::shared_ptr<Ctx> c, DavPath path, std::unique_ptr<DirStream> dir)
      : c_(std::move(c)), path_(std::move(path)), dir_(std::move(dir)) {}
  // Covers a reader that stops before the held rows were written out; the budget would otherwise
  // stay short for other listings.
  ~IndexBody() override {
    if (held_ > 0) c_->index_budget->give(held_);
  }

  Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (!started_) {
      started_ = true;
      // Has to finish before head, which looks at unsorted_ to decide whether the page carries the
      // note about missing order.
      co_await collect();
      head();
    }
    // Fill in batches of roughly the reader's buffer.
    std::size_t want = std::max<std::size_t>(buf.size(), 16 * 1024);
    while (out_.size() - pos_ < want && !done_) co_await produce();
    // With a non-empty buffer this is 0 only when the page is complete, because the loop above
    // runs until there is output or done_ is set. If 20,000 bytes are ready and buf takes 8,192,
    // the other 11,808 stay in out_ for the next call.
    std::size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    // Drop what was sent, so the buffer holds about one batch, never the
    // whole answer.
    out_.erase(0, pos_);
    pos_ = 0;
    co_return n;
  }

 private:
  // Reads the listing into rows, within the sort limit and the shared
  // budget, and sorts it; a listing that does not fit stays unsorted and
  // the rest of it streams.
  Task<void> collect() {
    for (;;) {
      auto e = co_await dir_->next();
      // An error ends the listing as the normal end does: the rows read so far are still sorted
      // and shown, and the page is closed properly.
      if (!e) {
        TARN_WARN(kLogTarget, "listing {} broke off: {}", path_, e.error().to_string());
        listing_done_ = true;
        break;
      }
      if (!*e) {
        listing_done_ = true;
        break;
      }
      // A name that cannot be a path segment could not be linked to, so it is left out here and in
      // produce alike.
      if (!valid_segment((*e)->name)) continue;
      Row row{std::move((*e)->name), (*e)->meta.length, (*e)->meta.modified, (*e)->meta.is_dir};
      // Measured after the name has moved in, so that the capacity is that of the string the row
      // really holds.
      std::size_t cost = cost_of(row);
      // The listing's own limit is tested first, so nothing is taken from the shared budget for a
      // row that is over it. The row that does not fit is kept all the same, as it has already
      // left the stream; it is not added to held_, so it is not given back later either.
      if (held_ + cost > c_->index_sort_limit || !c_->index_budget->take(cost)) {
        rows_.push_back(std::move(row));
        unsorted_ = true;
        break;
      }
      held_ += cost;
      rows_.push_back(std::move(row));
    }
    // Sorting the held part alone would show an ordered run followed by entries in device order.
    if (unsorted_) co_return;
    // Folders come before files, and names decide within each group.
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
      if (a.dir != b.dir) return a.dir;
      return natural_less(a.name, b.name);
    });
  }

  void head() {
    DavPath full = path_.under(c_->prefix);
    std::string title = full.is_root() ? "/" : std::string(full.name());
    out_ = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>{}</title><style>{}</style></head>\n<body data-base=\"{}\"{}{}><header><h1>",
        xml_escape(title), kStyle, xml_escape(c_->href(path_, true)),
        c_->fs->abilities().folders ? "" : " data-nofolders",
        c_->fs->abilities().moves ? "" : " data-nomoves");
    // Breadcrumbs: "/" and then every folder down to this one.
    out_ += "<a href=\"/\">/</a>";
    std::string href = "/";
    auto segments = full.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      href += url_encode(segments[i]);
      href += '/';
      if (i > 0) out_ += "<span class=\"sep\">/</span>";
      if (i + 1 == segments.size()) {
        out_ += "<span>" + xml_escape(segments[i]) + "</span>";
      } else {
        out_ += "<a href=\"" + xml_escape(href) + "\">" + xml_escape(segments[i]) + "</a>";
      }
    }
    out_ += "</h1>";
    if (c_->index_actions) {
      // Only the controls the file system allows: the camera roll takes
      // no folders and moves nothing.
      auto can = c_->fs->abilities();
      out_ +=
          "<div id=\"tools\" hidden><label class=\"button\">Upload files<input type=\"file\" "
          "id=\"pick\" multiple></label>";
      if (can.folders) out_ += "<button type=\"button\" id=\"mkdir\">New folder</button>";
      out_ += "<span>or drop files here</span><span id=\"msg\" role=\"status\"></span></div>";
    }
    out_ += "</header>\n";
    if (unsorted_) {
      out_ +=
          "<p class=\"note\">This folder holds too many entries to sort them here; they are "
          "listed in the order the device keeps them.</p>\n";
    }
    out_ +=
        "<table><thead><tr><th class=\"n\">Name</th><th class=\"s\">Size</th>"
        "<th class=\"m\">Modified<span id=\"zone\"> (UTC)</span></th><th class=\"a\"></th></tr>"
        "</thead><tbody>\n";
    if (!path_.is_root()) {
      out_ += "<tr class=\"up\"><td class=\"n\"><a href=\"" +
              xml_escape(c_->href(path_.parent(), true)) +
              "\">../</a></td><td class=\"s\"></td><td class=\"m\"></td></tr>\n";
    }
  }

  void row(const Row& r) {
    auto child = path_.join(r.name);
    if (!child) return;
    out_ += r.dir ? "<tr class=\"d\"><td class=\"n\"><a href=\"" : "<tr><td class=\"n\"><a href=\"";
    xml_escape_into(out_, c_->href(*child, r.dir));
    // The whole name on hover, where a narrow window wraps or cuts it.
    out_ += "\" title=\"";
    xml_escape_into(out_, r.name);
    out_ += "\">";
    xml_escape_into(out_, r.name);
    if (r.dir) {
      out_ += "/</a></td><td class=\"s\"></td>";
    } else {
      out_ += "</a></td><td class=\"s\" data-b=\"";
      out_ += std::to_string(r.length);
      out_ += "\" title=\"";
      out_ += grouped(r.length);
      out_ += r.length == 1 ? " byte\">" : " bytes\">";
      out_ += human_size(r.length);
      out_ += "</td>";
    }
    out_ += "<td class=\"m\"><time datetime=\"";
    out_ += iso8601(r.modified);
    out_ += "\">";
    out_ += utc_minutes(r.modified);
    out_ += "</time></td></tr>\n";
  }

  Task<void> produce() {
    constexpr std::size_t kBatch = 64;
    for (std::size_t i = 0; i < kBatch && next_ < rows_.size(); ++i) row(rows_[next_++]);
    if (next_ < rows_.size()) co_return;
    if (!rows_.empty()) {
      rows_.clear();
      rows_.shrink_to_fit();
      next_ = 0;
      if (held_ > 0) c_->index_budget->give(held_);
      held_ = 0;
    }
    // An unsorted listing streams on from where collecting stopped.
    for (std::size_t i = 0; i < kBatch && !listing_done_; ++i) {
      auto e = co_await dir_->next();
      if (!e || !*e) {
        if (!e) TARN_WARN(kLogTarget, "listing {} broke off: {}", path_, e.error().to_string());
        listing_done_ = true;
        break;
      }
      if (!valid_segment((*e)->name)) continue;
      row(Row{std::move((*e)->name), (*e)->meta.length, (*e)->meta.modified, (*e)->meta.is_dir});
    }
    if (!listing_done_) co_return;
    out_ += "</tbody></table>\n<script>";
    out_ += kDateScript;
    out_ += kSortScript;
    if (c_->index_actions) out_ += kActionScript;
    out_ += "</script></body></html>\n";
    done_ = true;
  }

  std::shared_ptr<Ctx> c_;
  DavPath path_;
  std::unique_ptr<DirStream> dir_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;  // taken from the budget for rows_
  bool started_ = false;
  bool listing_done_ = false;
  bool unsorted_ = false;
  bool done_ = false;
  std::string out_;
  std::size_t pos_ = 0;
};

}  // namespace

// Compares digit runs by value and other characters by their folded form, so "file9" comes before
// "File10". Spelling differences that do not affect this are settled at the end, which leaves just
// identical names equal, as a stable order needs.
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // Numbers of equal value spelt with more leading zeros go after, unless
  // something later decides.
  int zeros = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t si = i, sj = j;
      while (i < a.size() && is_digit(a[i])) ++i;
      while (j < b.size() && is_digit(b[j])) ++j;
      // Skips leading zeros but keeps the last digit, so "000" still compares as "0".
      std::size_t za = si, zb = sj;
      while (za + 1 < i && a[za] == '0') ++za;
      while (zb + 1 < j && b[zb] == '0') ++zb;
      std::string_view na = a.substr(za, i - za), nb = b.substr(zb, j - zb);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (int c = na.compare(nb); c != 0) return c < 0;
      // The first difference in zeros is the one remembered. For "a01" and "a1" it is 1 against 0,
      // which puts "a01" second if the rest is equal.
      if (zeros == 0 && za - si != zb - sj) zeros = za - si < zb - sj ? -1 : 1;
      continue;
    }
    char32_t ca = fold(next_char(a, i));
    char32_t cb = fold(next_char(b, j));
    if (ca != cb) return ca < cb;
  }
  bool a_left = i < a.size(), b_left = j < b.size();
  // One name is a prefix of the other in this comparison, and the one that ran out goes first.
  if (a_left != b_left) return b_left;
  if (zeros != 0) return zeros < 0;
  // Names that differ just in case, such as "A" and "a", end up here and are ordered by their
  // bytes.
  return a < b;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 1234567 that is
    // before the 2, with six left, and before the 5, with three left. The test on i keeps a number
    // like 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return bytes == 1 ? "1 byte" : fmt::format("{} bytes", bytes);
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double x = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // Move up a unit where rounding would show 1024 of this one.
  while (x >= 1023.5 && u + 1 < std::size(kUnits)) {
    // For 1048064 bytes x is 1023.5 KB, which would round to 1024, so it moves up and shows as
    // "1.0 MB". The largest 64-bit count is about 16 EB, so the units suffice.
    x /= 1024;
    ++u;
  }
  // One decimal is shown while the result stays below 10: 10188 bytes give "9.9 KB". From 9.95 on
  // the decimal would round to "10.0", so 10189 bytes give "10 KB".
  if (x < 9.95) return fmt::format("{:.1f} {}", x, kUnits[u]);
  return fmt::format("{:.0f} {}", std::round(x), kUnits[u]);
}

// Nothing is read from dir until the body's first read. The body shares ownership of the context,
// so it can outlive the handler that made it.
std::unique_ptr<http::Body> index_body(std::shared_ptr<Ctx> c, DavPath path,
                                       std::unique_ptr<DirStream> dir) {
  return std::make_unique<IndexBody>(std::move(c), std::move(path), std::move(dir));
}

}  // namespace tarn::dav

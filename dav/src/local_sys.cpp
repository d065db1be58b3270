#include "local_sys.hpp"

#include "tarn/base/platform/random.hpp"
#include "tarn/base/text.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace tarn::dav::sys {

namespace {

// A file's time as the clock holds it. Some file systems store times the
// clock cannot (tmpfs takes any 64-bit second, the clock's nanoseconds end
// in 2262): those are held at the clock's ends instead of wrapping round.
SystemTime to_time(const struct timespec& ts) {
  using namespace std::chrono;
  using Ticks = SystemTime::duration;
  constexpr auto kMost = floor<seconds>(Ticks::max()).count();
  constexpr auto kLeast = ceil<seconds>(Ticks::min()).count();
  if (ts.tv_sec > kMost) return SystemTime::max();
  if (ts.tv_sec < kLeast) return SystemTime::min();
  auto whole = duration_cast<Ticks>(seconds(ts.tv_sec));
  auto part = duration_cast<Ticks>(nanoseconds(ts.tv_nsec));
  if (whole.count() > 0 && part > Ticks::max() - whole) return SystemTime::max();
  return SystemTime(whole + part);
}

#if defined(__APPLE__)
const struct timespec& mtime_of(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& atime_of(const struct stat& st) { return st.st_atimespec; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctimespec; }
#else
const struct timespec& mtime_of(const struct stat& st) { return st.st_mtim; }
const struct timespec& atime_of(const struct stat& st) { return st.st_atim; }
const struct timespec& ctime_of(const struct stat& st) { return st.st_ctim; }
#endif

Metadata from_stat(const struct stat& st) {
  Metadata m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.length = m.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.modified = to_time(mtime_of(st));
  m.accessed = to_time(atime_of(st));
  m.status_changed = to_time(ctime_of(st));
#if defined(__APPLE__)
  m.created = to_time(st.st_birthtimespec);
#else
  // Linux keeps no birth time in struct stat; the status change time is the
  // nearest thing and what other servers report too.
  m.created = m.status_changed;
#endif
  m.executable = (st.st_mode & S_IXUSR) != 0;
  m.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const auto& mt = mtime_of(st);
  m.etag = fmt::format("{:x}-{:x}-{:x}{:09}", static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::uint64_t>(mt.tv_sec), static_cast<long>(mt.tv_nsec));
  return m;
}

#if defined(__APPLE__)
constexpr std::string_view kPrefix = "local.tarn.dav.";
constexpr int kNoAttr = ENOATTR;
ssize_t x_get(const char* p, const char* n, void* v, size_t s) {
  return getxattr(p, n, v, s, 0, 0);
}
int x_set(const char* p, const char* n, const void* v, size_t s) {
  return setxattr(p, n, v, s, 0, 0);
}
ssize_t x_list(const char* p, char* b, size_t s) { return listxattr(p, b, s, 0); }
int x_remove(const char* p, const char* n) { return removexattr(p, n, 0); }
#else
constexpr std::string_view kPrefix = "user.tarn.dav.";
constexpr int kNoAttr = ENODATA;
ssize_t x_get(const char* p, const char* n, void* v, size_t s) { return getxattr(p, n, v, s); }
int x_set(const char* p, const char* n, const void* v, size_t s) { return setxattr(p, n, v, s, 0); }
ssize_t x_list(const char* p, char* b, size_t s) { return listxattr(p, b, s); }
int x_remove(const char* p, const char* n) { return removexattr(p, n); }
#endif

// The attribute of a property: the prefix and a 64-bit FNV-1a hash of
// "{namespace}name", which keeps names short whatever the namespace. The
// value repeats the full name, so a read can check it.
std::string attr_name(const PropName& name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  feed(name.ns);
  // The zero byte marks where the namespace ends, so "ab" + "c" and "a" + "bc" feed different
  // bytes to the hash. Changing what is fed here would make read_prop miss properties already
  // stored.
  feed(std::string_view("\0", 1));
  feed(name.name);
  return fmt::format("{}{:016x}", kPrefix, h);
}

// Value layout: namespace, "\n", local name, "\n", XML.
std::string encode_value(const PropName& name, std::string_view xml) {
  std::string v;
  v.reserve(name.ns.size() + name.name.size() + xml.size() + 2);
  v += name.ns;
  v += '\n';
  v += name.name;
  v += '\n';
  v += xml;
  return v;
}

// Splits at the first two newlines only, so the XML may contain newlines itself. "DAV:\nfoo\n<x/>"
// has a = 4 and b = 8, giving "DAV:", "foo" and "<x/>". A value with fewer than two newlines is
// not in this layout and yields nothing.
std::optional<DavProp> decode_value(std::string_view v) {
  auto a = v.find('\n');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = v.find('\n', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  DavProp p;
  p.name.ns = std::string(v.substr(0, a));
  p.name.name = std::string(v.substr(a + 1, b - a - 1));
  p.xml = std::string(v.substr(b + 1));
  return p;
}

// Tries a small buffer first, so that a short value costs one call. On ERANGE it asks for the size
// and tries again, up to four times in all, because the value may grow between the two calls. A
// missing attribute becomes NotFound, which callers treat as an ordinary answer.
FsResult<std::string> get_attr(const std::string& path, const std::string& attr) {
  std::string buf(256, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = x_get(path.c_str(), attr.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != ERANGE) {
      if (errno == kNoAttr) return FsErrc::NotFound;
      return FsError::from_errno(errno, "getxattr(" + path + ")");
    }
    ssize_t need = x_get(path.c_str(), attr.c_str(), nullptr, 0);
    if (need < 0) return FsError::from_errno(errno, "getxattr(" + path + ")");
    // The spare byte also keeps the buffer from being empty: a call with size 0 only reports the
    // length and copies nothing.
    buf.resize(static_cast<std::size_t>(need) + 1);
  }
  return FsError(FsErrc::Failed, "getxattr(" + path + "): value keeps changing");
}

// Returns the names that start with kPrefix; other attributes, the staging notes among them, are
// left out. The retry on ERANGE works as in get_attr.
FsResult<std::vector<std::string>> list_attrs(const std::string& path) {
  std::string buf(1024, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = x_list(path.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      std::vector<std::string> out;
      // The kernel returns the names back to back, each ended by a zero byte, so the loop cuts at
      // those bytes.
      std::string_view all(buf.data(), static_cast<std::size_t>(n));
      std::size_t pos = 0;
      while (pos < all.size()) {
        auto end = all.find('\0', pos);
        if (end == std::string_view::npos) end = all.size();
        auto one = all.substr(pos, end - pos);
        if (one.starts_with(kPrefix)) out.emplace_back(one);
        pos = end + 1;
      }
      return out;
    }
    // A file system without extended attributes simply has no properties, so this is an empty list
    // and not an error.
    if (errno == ENOTSUP) return std::vector<std::string>{};
    if (errno != ERANGE) return FsError::from_errno(errno, "listxattr(" + path + ")");
    ssize_t need = x_list(path.c_str(), nullptr, 0);
    if (need < 0) return FsError::from_errno(errno, "listxattr(" + path + ")");
    buf.resize(static_cast<std::size_t>(need) + 1);
  }
  return FsError(FsErrc::Failed, "listxattr(" + path + "): list keeps changing");
}

}  // namespace

// With follow false, a link is described itself and is_symlink can be set; with follow true, the
// target is described and a dangling link is an error.
FsResult<Metadata> stat_path(const std::string& path, bool follow) {
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return FsError::from_errno(errno, "stat(" + path + ")");
  return from_stat(st);
}

FsResult<Metadata> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return FsError::from_errno(errno, "fstat");
  return from_stat(st);
}

FsResult<Metadata> stat_at(int dirfd, const char* name, bool follow) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError::from_errno(errno, std::string("fstatat(") + name + ")");
  }
  return from_stat(st);
}

namespace {

constexpr std::string_view kTempPrefix = ".tarn-part-";
#if defined(__APPLE__)
constexpr std::string_view kNotePrefix = "local.tarn.staging.";
#else
constexpr std::string_view kNotePrefix = "user.tarn.staging.";
#endif

// Gives 16 lowercase hex digits, the form is_hex16 accepts, or an empty string when the random
// source fails.
std::string random_hex8() {
  std::array<std::uint8_t, 8> rnd{};
  if (!platform::random_bytes(rnd)) return {};
  std::string out;
  for (auto b : rnd) out += fmt::format("{:02x}", b);
  return out;
}

// Tells this process's staging files from those of one that died: a
// restarted daemon has a new nonce, and so has a forked child.
std::string process_nonce() {
  static std::mutex mutex;
  static pid_t owner = 0;
  static std::string nonce;
  std::lock_guard lock(mutex);
  pid_t pid = ::getpid();
  // A forked child inherits the statics but has another pid, so the comparison makes it draw its
  // own nonce.
  if (owner != pid || nonce.empty()) {
    nonce = random_hex8();
    // Without random bytes the process and time still differ between runs.
    if (nonce.empty()) {
      // Padded to 16 digits because is_stale_temp_name expects a nonce of exactly that length.
      nonce = fmt::format("{:016x}", static_cast<std::uint64_t>(::time(nullptr)) ^
                                         (static_cast<std::uint64_t>(pid) << 32));
    }
    owner = pid;
  }
  return nonce;
}

// Uppercase digits are refused on purpose: the names made here are lowercase, and anything else
// was not written by this code.
bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "root" + "/" + rel, where root "/" gives "/" + rel.
std::string under_root(const std::string& root, std::string_view rel) {
  std::string out = root == "/" ? std::string() : root;
  out += '/';
  out += rel;
  return out;
}

// The part of `path` below `root`, or nothing when it does not lie below.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
  std::string base = root == "/" ? std::string() : root;
  // The character after the base must be a slash, so with root "/srv" the path "/srv/a/x" gives
  // "a/x" while "/srv2/x" gives nothing. The root itself gives nothing either.
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(base.size() + 1);
}

// A relative path that stays below its root: no empty, "." or ".."
// segment.
bool clean_relative(std::string_view rel) {
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    auto end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    auto seg = rel.substr(pos, end - pos);
    if (seg.empty() || seg == "." || seg == "..") return false;
    pos = end + 1;
  }
  return true;
}

// A relative path that stays below its root and names a stale staging file.
bool stale_note_target(std::string_view rel) {
  if (!clean_relative(rel)) return false;
  auto slash = rel.rfind('/');
  return is_stale_temp_name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Removes debris found at `path` (described by `st`, links not followed): a
// staging file, or a staging folder with all it holds.
bool remove_stale(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return remove_tree(path);
  return S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0;
}

}  // namespace

// Ignores case because on a case-insensitive file system another spelling reaches the same file.
bool is_temp_name(std::string_view name) {
  return name.size() >= kTempPrefix.size() &&
         ascii_iequals(name.substr(0, kTempPrefix.size()), kTempPrefix);
}

// Stricter than is_temp_name, since a match leads to deletion: the prefix must match in case and
// the rest must have an exact form.
bool is_stale_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  auto rest = name.substr(kTempPrefix.size());
  if (is_hex16(rest)) return true;  // written before names carried a nonce
  // 33 is 16 nonce digits, one dash and 16 random digits.
  if (rest.size() != 33 || rest[16] != '-') return false;
  auto nonce = rest.substr(0, 16);
  return is_hex16(nonce) && is_hex16(rest.substr(17)) && nonce != process_nonce();
}

// "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".". When this returns false, `st` must not
// be used.
bool stat_parent(const std::string& path, struct stat& st) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : path.substr(0, slash);
  return ::stat(dir.c_str(), &st) == 0;
}

void own_like(int fd, const struct stat& model) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  // Nothing is called when the owner already matches, which avoids the side effects of a chown,
  // such as clearing set-id bits.
  if (st.st_uid == model.st_uid && st.st_gid == model.st_gid) return;
  (void)::fchown(fd, model.st_uid, model.st_gid);
}

// Uses lstat and lchown, so a symbolic link is changed itself and its target keeps its owner.
void own_like(const std::string& path, const struct stat& model) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_uid == model.st_uid && st.st_gid == model.st_gid) return;
  (void)::lchown(path.c_str(), model.st_uid, model.st_gid);
}

namespace {

// Finds a free staging name beside `final_path` and notes it on `root`
// before `make` puts anything there (a death in between leaves a note
// without a file, which the next start drops; never a file without a
// note). `make` answers 0, or the errno of its failure: EEXIST tries
// another name. `restore_to`, when given, goes into the note after the
// staging path and a NUL: what a start finds in a name so noted goes back
// there if nothing took that name meanwhile.
FsResult<Staged> stage_beside(const std::string& root, const std::string& final_path,
                              const std::function<int(Staged&)>& make,
                              const std::string& restore_to = {}) {
  auto slash = final_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : final_path.substr(0, slash);
  for (int tries = 0; tries < 8; ++tries) {
    auto rnd = random_hex8();
    if (rnd.empty()) return FsError(FsErrc::Failed, "no random bytes");
    std::string id = process_nonce() + "-" + rnd;
    Staged staged;
    staged.path = dir + "/" + std::string(kTempPrefix) + id;
    if (auto rel = relative_to(root, staged.path)) {
      std::string value = *rel;
      auto back = relative_to(root, restore_to);
      if (back) {
        value.push_back('\0');
        value += *back;
      }
      std::string attr = std::string(kNotePrefix) + id;
      if (x_set(root.c_str(), attr.c_str(), value.data(), value.size()) == 0) staged.note = attr;
    }
    int err = make(staged);
    if (err == 0) return staged;
    forget_staged(root, staged.note);
    if (err != EEXIST) return FsError::from_errno(err, "staging " + staged.path);
  }
  return FsError(FsErrc::Failed, "no free temporary name in " + dir);
}

}  // namespace

FsResult<Staged> create_staged(const std::string& root, const std::string& final_path, int mode) {
  struct stat folder;
  bool have_folder = stat_parent(final_path, folder);
  return stage_beside(root, final_path, [&](Staged& staged) {
    staged.fd = ::open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (staged.fd < 0) return errno;
    ::fchmod(staged.fd, static_cast<mode_t>(mode));
    if (have_folder) own_like(staged.fd, folder);
    return 0;
  });
}

FsResult<Staged> create_staged_dir(const std::string& root, const std::string& final_path,
                                   int mode) {
  struct stat folder;
  bool have_folder = stat_parent(final_path, folder);
  return stage_beside(root, final_path, [&](Staged& staged) {
    if (::mkdir(staged.path.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
    ::chmod(staged.path.c_str(), static_cast<mode_t>(mode));
    if (have_folder) own_like(staged.path, folder);
    return 0;
  });
}

FsResult<void> replace_with_staged(const std::string& root, const std::string& staged,
                                   const std::string& staged_note, const std::string& final_path) {
  struct stat st;
  if (::lstat(final_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return FsError::from_errno(errno, "lstat(" + final_path + ")");
    if (::rename(staged.c_str(), final_path.c_str()) != 0) {
      return FsError::from_errno(errno, "rename(" + staged + ", " + final_path + ")");
    }
    forget_staged(root, staged_note);
    return {};
  }
  // The old one steps aside under a staging name of its own, noted with
  // where it came from: a death before the new one takes its place leaves
  // it to be put back by the next start.
  auto aside = stage_beside(
      root, final_path,
      [&](Staged& s) {
        struct stat taken;
        if (::lstat(s.path.c_str(), &taken) == 0) return EEXIST;
        return ::rename(final_path.c_str(), s.path.c_str()) == 0 ? 0 : errno;
      },
      final_path);
  if (!aside) return std::move(aside).error();
  if (::rename(staged.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    if (::rename(aside->path.c_str(), final_path.c_str()) == 0) forget_staged(root, aside->note);
    return FsError::from_errno(err, "rename(" + staged + ", " + final_path + ")");
  }
  forget_staged(root, staged_note);
  remove_tree(aside->path);
  forget_staged(root, aside->note);
  return {};
}

bool remove_tree(const std::string& path) {
  // remove_all takes links by themselves, never what they point to.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

void forget_staged(const std::string& root, const std::string& note) {
  if (!note.empty()) x_remove(root.c_str(), note.c_str());
}

std::size_t remove_stale_staged(const std::string& root) {
  std::size_t removed = 0;
  std::vector<std::string> notes;
  {
    std::string buf(4096, '\0');
    ssize_t n = -1;
    for (int tries = 0; tries < 4; ++tries) {
      n = x_list(root.c_str(), buf.data(), buf.size());
      if (n >= 0 || errno != ERANGE) break;
      ssize_t need = x_list(root.c_str(), nullptr, 0);
      if (need < 0) break;
      buf.resize(static_cast<std::size_t>(need) + 1);
    }
    std::string_view all(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::size_t pos = 0; pos < all.size();) {
      auto end = all.find('\0', pos);
      if (end == std::string_view::npos) end = all.size();
      auto one = all.substr(pos, end - pos);
      if (one.starts_with(kNotePrefix)) notes.emplace_back(one);
      pos = end + 1;
    }
  }
  for (const auto& note : notes) {
    auto id = std::string_view(note).substr(kNotePrefix.size());
    // A live upload of this process (a reload while it runs) keeps its file.
    if (id.starts_with(process_nonce())) continue;
    auto value = get_attr(root, note);
    if (value) {
      // The staging path, and after a NUL where what it holds goes back
      // (an old tree moved aside for a new one that never took its name).
      std::string_view v(*value);
      auto nul = v.find('\0');
      auto rel = v.substr(0, nul);
      auto back = nul == std::string_view::npos ? std::string_view() : v.substr(nul + 1);
      if (stale_note_target(rel)) {
        auto path = under_root(root, rel);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
          if (!back.empty() && clean_relative(back)) {
            auto home = under_root(root, back);
            struct stat there;
            if (::lstat(home.c_str(), &there) != 0 && errno == ENOENT &&
                ::rename(path.c_str(), home.c_str()) == 0) {
              x_remove(root.c_str(), note.c_str());
              continue;
            }
          }
          if (remove_stale(path, st)) ++removed;
        }
      }
    }
    x_remove(root.c_str(), note.c_str());
  }
  // The folder itself, for files made before they were noted or when
  // notes could not be written.
  if (DIR* d = ::opendir(root.c_str())) {
    int dfd = ::dirfd(d);
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d)) {
      if (is_stale_temp_name(e->d_name)) stale.emplace_back(e->d_name);
    }
    for (const auto& name : stale) {
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          remove_stale(under_root(root, name), st)) {
        ++removed;
      }
    }
    ::closedir(d);
  }
  return removed;
}

// Asks for an attribute that need not exist. "No such attribute" and "buffer too small" both show
// that the file system understands the request.
bool xattrs_supported(const std::string& path) {
  char c;
  ssize_t n = x_get(path.c_str(), std::string(kPrefix).append("probe").c_str(), &c, 1);
  return n >= 0 || errno == kNoAttr || errno == ERANGE;
}

// Values are read even when with_values is false: the attribute name is only a hash, so the
// property's name has to come from the value.
FsResult<std::vector<DavProp>> read_props(const std::string& path, bool with_values) {
  TARN_TRY(auto names, list_attrs(path));
  std::vector<DavProp> out;
  out.reserve(names.size());
  for (const auto& attr : names) {
    auto value = get_attr(path, attr);
    if (!value) {
      if (value.error().code() == FsErrc::NotFound) continue;  // removed meanwhile
      return std::move(value).error();
    }
    auto prop = decode_value(*value);
    if (!prop) continue;  // not ours after all
    if (!with_values) prop->xml.clear();
    out.push_back(std::move(*prop));
  }
  return out;
}

FsResult<std::string> read_prop(const std::string& path, const PropName& name) {
  TARN_TRY(auto value, get_attr(path, attr_name(name)));
  auto prop = decode_value(value);
  // Two names with the same hash share an attribute; comparing the stored name stops one from
  // being returned as the other.
  if (!prop || prop->name != name) return FsErrc::NotFound;
  return std::move(prop->xml);
}

// All old values are read before the first write, so an error while reading leaves the file
// untouched. Changes are then applied in order, so the last one for a repeated property wins.
// Restoring is best effort, as its own errors are not reported.
FsResult<void> write_props(const std::string& path, const std::vector<PropChange>& changes) {
  // Remember what was there, so a failure part-way can put it back.
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& c : changes) {
    auto attr = attr_name(c.name);
    // A property changed twice needs its old value only once.
    if (before.contains(attr)) continue;
    auto old = get_attr(path, attr);
    if (old) {
      before[attr] = std::move(*old);
    } else if (old.error().code() == FsErrc::NotFound) {
      before[attr] = std::nullopt;
    } else {
      return std::move(old).error();
    }
  }
  auto restore = [&] {
    for (const auto& [attr, value] : before) {
      if (value) {
        x_set(path.c_str(), attr.c_str(), value->data(), value->size());
      } else {
        x_remove(path.c_str(), attr.c_str());
      }
    }
  };
  for (const auto& c : changes) {
    auto attr = attr_name(c.name);
    if (c.xml) {
      auto v = encode_value(c.name, *c.xml);
      if (x_set(path.c_str(), attr.c_str(), v.data(), v.size()) != 0) {
        int err = errno;
        restore();
        return FsError::from_errno(err, "setxattr(" + path + ")");
      }
    } else if (x_remove(path.c_str(), attr.c_str()) != 0 && errno != kNoAttr) {
      // restore makes system calls of its own, so errno is kept before it runs.
      int err = errno;
      restore();
      return FsError::from_errno(err, "removexattr(" + path + ")");
    }
  }
  return {};
}

// Values are copied raw, without decoding, since the attribute name depends only on the property
// and not on the path. An unreadable list, or a value that cannot be read, is passed over; a
// failed write other than ENOTSUP is reported.
FsResult<void> copy_props(const std::string& from, const std::string& to) {
  auto names = list_attrs(from);
  if (!names) return {};
  for (const auto& attr : *names) {
    auto value = get_attr(from, attr);
    if (!value) continue;
    if (x_set(to.c_str(), attr.c_str(), value->data(), value->size()) != 0) {
      if (errno == ENOTSUP) return {};
      return FsError::from_errno(errno, "setxattr(" + to + ")");
    }
  }
  return {};
}

FsResult<void> copy_data(int in, int out) {
  // The device copies through a buffer, and so does TARN_PORTABLE_IO.
#if defined(__linux__) && !TARN_PORTABLE_IO
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
      return FsError::from_errno(errno, "copy_file_range");
    }
  }
#endif
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsError::from_errno(errno, "read");
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FsError::from_errno(errno, "write");
      }
      off += w;
    }
  }
}

}  // namespace tarn::dav::sys

#include "mem_fs.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tarn::dav::testing {

namespace {

Metadata meta_of(const MemFs::Node& n) {
  Metadata m;
  m.is_dir = n.dir;
  m.length = n.dir ? 0 : n.data.size();
  m.modified = n.modified;
  // Version 3 with 5 bytes gives "v3-5". The version is there so that an overwrite of the same
  // length still changes the etag.
  m.etag = fmt::format("v{}-{}", n.version, n.data.size());
  return m;
}

class MemFile final : public File {
 public:
  MemFile(std::mutex& mu, std::shared_ptr<MemFs::Node> node, bool writable, bool staged,
          std::function<void(std::string)> commit)
      : mu_(mu),
        node_(std::move(node)),
        writable_(writable),
        staged_(staged),
        commit_(std::move(commit)) {}

  Task<FsResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    std::lock_guard g(mu_);
    if (node_->dir) co_return FsError(FsErrc::Conflict, "directory");
    const auto& d = node_->data;
    // At or past the end this is 0, which tells the reader the file is done. With 10 bytes stored,
    // position 8 and a buffer of 4, it is 2.
    std::size_t n = pos_ >= d.size() ? 0 : std::min(buf.size(), d.size() - pos_);
    std::memcpy(buf.data(), d.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<FsResult<void>> write(std::span<const std::uint8_t> data) override {
    if (!writable_) co_return FsErrc::Forbidden;
    std::lock_guard g(mu_);
    // The side buffer starts empty even when the file has content, so a staged upload replaces the
    // old data as a whole instead of patching it.
    std::string& d = staged_ ? side_ : node_->data;
    // Grows only when the write passes the end, and the new bytes are zero. Three bytes written at
    // position 4 of a 2-byte file make it 7 long, with bytes 2 and 3 zero.
    if (d.size() < pos_ + data.size()) d.resize(pos_ + data.size());
    std::memcpy(d.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    // A staged write leaves the node alone, so its version must not move until commit.
    if (!staged_) node_->version++;
    co_return FsResult<void>();
  }
  Task<FsResult<void>> seek(std::uint64_t offset) override {
    pos_ = offset;
    co_return FsResult<void>();
  }
  Task<FsResult<Metadata>> metadata() override {
    std::lock_guard g(mu_);
    co_return meta_of(*node_);
  }
  Task<FsResult<void>> commit() override {
    // The callback takes the mutex itself, and std::mutex is not recursive, so this method must
    // not hold it here.
    if (staged_ && commit_) {
      commit_(std::move(side_));
      // The buffer has been moved out, so a second commit must not run the callback again; it just
      // reports success.
      commit_ = nullptr;
    }
    co_return FsResult<void>();
  }

 private:
  std::mutex& mu_;
  std::shared_ptr<MemFs::Node> node_;
  bool writable_;
  bool staged_;
  std::function<void(std::string)> commit_;
  std::string side_;
  std::size_t pos_ = 0;
};

}  // namespace

MemFs::MemFs() {
  auto root = std::make_shared<Node>();
  // The root has to exist from the start, since need_parent_dir would otherwise refuse every first
  // entry.
  root->dir = true;
  root->modified = std::chrono::system_clock::now();
  nodes_["/"] = root;
}

// Callers must already hold the mutex; locking here would deadlock them. The result shares
// ownership, so the node survives being erased from the map.
FsResult<std::shared_ptr<MemFs::Node>> MemFs::find(const DavPath& path) {
  auto it = nodes_.find(path.str());
  if (it == nodes_.end()) return FsErrc::NotFound;
  return it->second;
}

// Tells a missing parent (NotFound) from one that is a file (Conflict). Some callers fold both
// into one error of their own.
FsResult<void> MemFs::need_parent_dir(const DavPath& path) {
  auto p = find(path.parent());
  if (!p) return FsErrc::NotFound;
  if (!(*p)->dir) return FsErrc::Conflict;
  return {};
}

Task<FsResult<std::unique_ptr<File>>> MemFs::open(const DavPath& path, const OpenOptions& o) {
  std::lock_guard g(mutex_);
  // Creating or truncating counts as writing even without the write flag, both for the directory
  // check and for the handle's permission.
  bool writes = o.write || o.append || o.truncate || o.create || o.create_new;
  auto node = find(path);
  if (node && o.create_new) co_return FsErrc::Exists;
  if (!node) {
    if (!o.create && !o.create_new) co_return FsErrc::NotFound;
    auto parent = need_parent_dir(path);
    if (!parent) co_return std::move(parent).error();
    if (o.staged) {
      // Nothing appears until commit.
      auto fresh = std::make_shared<Node>();
      // Holds the new node until commit enters it in the map; a handle dropped before that leaves
      // no trace in the tree.
      auto commit = [this, path, fresh](std::string data) {
        std::lock_guard g2(mutex_);
        fresh->data = std::move(data);
        fresh->modified = std::chrono::system_clock::now();
        fresh->version = ++versions_;
        nodes_[path.str()] = fresh;
      };
      co_return std::unique_ptr<File>(std::make_unique<MemFile>(mutex_, fresh, true, true, commit));
    }
    auto fresh = std::make_shared<Node>();
    fresh->modified = std::chrono::system_clock::now();
    fresh->version = ++versions_;
    nodes_[path.str()] = fresh;
    node = fresh;
  }
  if ((*node)->dir && writes) co_return FsErrc::Conflict;
  if (o.staged) {
    auto target = *node;
    // Fills the existing node instead of swapping in a new one, so its properties stay and handles
    // already open on it see the new content.
    auto commit = [this, target](std::string data) {
      std::lock_guard g2(mutex_);
      target->data = std::move(data);
      target->modified = std::chrono::system_clock::now();
      target->version = ++versions_;
    };
    co_return std::unique_ptr<File>(std::make_unique<MemFile>(mutex_, target, true, true, commit));
  }
  if (o.truncate) {
    (*node)->data.clear();
    (*node)->version = ++versions_;
  }
  co_return std::unique_ptr<File>(std::make_unique<MemFile>(mutex_, *node, writes, false, nullptr));
}

Task<FsResult<std::unique_ptr<DirStream>>> MemFs::read_dir(const DavPath& path,
                                                           const ListOptions&) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  if (!(*node)->dir) co_return FsErrc::Conflict;
  std::vector<DirEntry> out;
  std::string prefix = path.is_root() ? "/" : path.str() + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix);
       ++it) {
    auto rest = std::string_view(it->first).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.push_back(DirEntry{std::string(rest), meta_of(*it->second)});
  }
  co_return vector_dir_stream(std::move(out));
}

Task<FsResult<Metadata>> MemFs::metadata(const DavPath& path) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  co_return meta_of(**node);
}

Task<FsResult<void>> MemFs::create_dir(const DavPath& path) {
  std::lock_guard g(mutex_);
  if (find(path)) co_return FsErrc::Exists;
  auto parent = need_parent_dir(path);
  // A missing parent and a parent that is a file both come out as Conflict here.
  if (!parent) co_return FsErrc::Conflict;
  auto n = std::make_shared<Node>();
  n->dir = true;
  n->modified = std::chrono::system_clock::now();
  nodes_[path.str()] = n;
  co_return FsResult<void>();
}

Task<FsResult<void>> MemFs::remove_dir(const DavPath& path) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  if (!(*node)->dir) co_return FsErrc::Conflict;
  // Starts from the path with a slash because siblings can sort between a folder and its contents:
  // "/a.txt" comes after "/a" but before "/a/x".
  auto it = nodes_.upper_bound(path.str() + "/");
  if (it != nodes_.end() && it->first.starts_with(path.str() + "/")) co_return FsErrc::Conflict;
  if (nodes_.count(path.str() + "/")) co_return FsErrc::Conflict;
  nodes_.erase(path.str());
  co_return FsResult<void>();
}

Task<FsResult<void>> MemFs::remove_file(const DavPath& path) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  if ((*node)->dir) co_return FsErrc::Conflict;
  nodes_.erase(path.str());
  co_return FsResult<void>();
}

Task<FsResult<void>> MemFs::rename(const DavPath& from, const DavPath& to) {
  std::lock_guard g(mutex_);
  auto node = find(from);
  if (!node) co_return std::move(node).error();
  auto parent = need_parent_dir(to);
  if (!parent) co_return FsErrc::NotFound;
  if (auto dst = find(to); dst && (*dst)->dir) co_return FsErrc::Conflict;
  // Entries are taken out first and put back after the walk, so the loop cannot meet keys it has
  // just added.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  std::string prefix = from.str() + "/";
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == from.str() || it->first.starts_with(prefix)) {
      // Only the leading path changes: moving "/a" to "/b" turns "/a/x" into "/b" plus "/x". The
      // nodes themselves move, keeping version, properties and open handles.
      moved.emplace_back(to.str() + it->first.substr(from.str().size()), it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, v] : moved) nodes_[k] = v;
  co_return FsResult<void>();
}

Task<FsResult<void>> MemFs::copy(const DavPath& from, const DavPath& to) {
  std::lock_guard g(mutex_);
  auto node = find(from);
  if (!node) co_return std::move(node).error();
  auto parent = need_parent_dir(to);
  if (!parent) co_return FsErrc::NotFound;
  // Only a file may replace a file; a directory on either side of an existing target is refused.
  if (auto dst = find(to); dst && ((*dst)->dir || (*node)->dir)) co_return FsErrc::Exists;
  // Copies data and properties into a separate node, so later changes to one do not reach the
  // other. Handles open on a replaced target keep the old node.
  auto n = std::make_shared<Node>(**node);
  n->modified = std::chrono::system_clock::now();
  n->version = ++versions_;
  nodes_[to.str()] = n;
  co_return FsResult<void>();
}

// Leaves the version alone, so the etag does not change with the date.
Task<FsResult<void>> MemFs::set_modified(const DavPath& path, SystemTime time) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  (*node)->modified = time;
  co_return FsResult<void>();
}

Task<bool> MemFs::have_props(const DavPath&) { co_return true; }

Task<FsResult<std::vector<DavProp>>> MemFs::get_props(const DavPath& path, bool with_values) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  std::vector<DavProp> out;
  for (const auto& [k, v] : (*node)->props)
    out.push_back(DavProp{k, with_values ? v : std::string()});
  co_return out;
}

Task<FsResult<std::string>> MemFs::get_prop(const DavPath& path, const PropName& name) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  auto it = (*node)->props.find(name);
  // An unset property gives the same error as a missing path.
  if (it == (*node)->props.end()) co_return FsErrc::NotFound;
  co_return it->second;
}

Task<FsResult<void>> MemFs::patch_props(const DavPath& path, std::vector<PropChange> changes) {
  std::lock_guard g(mutex_);
  auto node = find(path);
  if (!node) co_return std::move(node).error();
  for (auto& c : changes) {
    // A change without XML is a removal, and removing a property that is not set is no error.
    if (c.xml) {
      (*node)->props[c.name] = std::move(*c.xml);
    } else {
      (*node)->props.erase(c.name);
    }
  }
  co_return FsResult<void>();
}

Task<FsResult<Quota>> MemFs::quota(const DavPath&) {
  std::lock_guard g(mutex_);
  Quota q;
  for (const auto& [k, v] : nodes_) q.used += v->data.size();
  // Space is reckoned against a fixed 1 GiB, counting file contents but not properties: 1024 bytes
  // used leave 1073740800.
  q.available = (1ull << 30) - q.used;
  co_return q;
}

}  // namespace tarn::dav::testing
